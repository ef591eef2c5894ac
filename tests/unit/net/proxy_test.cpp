// The client's requests take the desktop's proxy, as GIO resolves it per URL. The desktop's
// settings here are GNOME's proxy settings in an in-memory settings store, which only GIO reads:
// libcurl alone would never see them. The loopback fixture server plays the proxy: it answers
// the absolute-form request target that a client sends to an http proxy.
#include "platform/net/proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fixture_server.h"
#include "tests/unit/net/net_test_support.h"

namespace tolvenmark::net {
namespace {

using namespace std::chrono_literals;
using test::Body;
using test::FixtureServer;
using test::Reply;
using testing::fetch;
using testing::run;

// Before anything in this program asks GIO for its resolver.
const bool kDesktopSettingsInMemory = [] {
  ::setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  return true;
}();

// A name that resolves nowhere: only a proxy can answer for it.
constexpr const char* kRemoteUrl = "http://maps.tolvenmark-proxy-test.invalid/maps/a.glb";

class DesktopProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kDesktopSettingsInMemory);
    auto started = FixtureServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    proxy_settings = g_settings_new("org.gnome.system.proxy");
    http_settings = g_settings_new("org.gnome.system.proxy.http");
  }
  void TearDown() override {
    g_settings_set_string(proxy_settings, "mode", "none");
    g_object_unref(http_settings);
    g_object_unref(proxy_settings);
  }

  void use_manual_proxy(int port, std::vector<const char*> ignore_hosts) {
    ignore_hosts.push_back(nullptr);
    g_settings_set_strv(proxy_settings, "ignore-hosts", ignore_hosts.data());
    g_settings_set_string(http_settings, "host", "127.0.0.1");
    g_settings_set_int(http_settings, "port", port);
    g_settings_set_string(proxy_settings, "mode", "manual");
  }

  testing::Fetched get(std::string url) {
    HttpSettings settings;
    settings.connect_timeout = 15s;
    settings.read_timeout = 15s;
    auto client = HttpClient::create(std::move(settings));
    EXPECT_TRUE(client);
    return run(io, fetch(*client, std::move(url)));
  }

  asio::io_context io;
  std::unique_ptr<FixtureServer> server;
  GSettings* proxy_settings = nullptr;
  GSettings* http_settings = nullptr;
};

TEST_F(DesktopProxy, ARequestGoesThroughTheDesktopsProxy) {
  server->script(kRemoteUrl, {Reply::ok(Body::text("via the proxy"))});
  use_manual_proxy(server->port(), {});
  EXPECT_EQ(proxy_for(kRemoteUrl), "http://127.0.0.1:" + std::to_string(server->port()));
  const auto fetched = get(kRemoteUrl);
  ASSERT_FALSE(fetched.head_error) << fetched.head_error->text;
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "via the proxy");
}

TEST_F(DesktopProxy, HostsTheDesktopExemptsAndADesktopWithoutProxyGoDirect) {
  server->script("/direct", {Reply::ok(Body::text("direct"))});
  // The proxy named for every other host listens nowhere.
  use_manual_proxy(1, {"127.0.0.1"});
  EXPECT_EQ(get(server->url("/direct")).body, "direct");

  // No proxy on the desktop: a proxy in the environment is not the desktop's choice either.
  g_settings_set_string(proxy_settings, "mode", "none");
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  const auto fetched = get(server->url("/direct"));
  ::unsetenv("http_proxy");
  EXPECT_EQ(fetched.body, "direct");
  EXPECT_EQ(proxy_for(server->url("/direct")), "");
}

TEST(CurlProxy, TheResolversAnswersInLibcurlsForm) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"direct://", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"https://proxy:443", "https://proxy:443"},
      {"socks://proxy:1080", "socks5h://proxy:1080"},
      {"socks5://proxy:1080", "socks5h://proxy:1080"},
      {"socks4a://proxy:1080", "socks4a://proxy:1080"},
      {"socks4://proxy:1080", "socks4://proxy:1080"},
      {"ftp://proxy:21", std::nullopt},
      {"proxy:3128", std::nullopt},
  };
  for (const auto& [resolved, expected] : cases) {
    SCOPED_TRACE(resolved);
    EXPECT_EQ(curl_proxy(resolved), expected);
  }
}

}  // namespace
}  // namespace tolvenmark::net
