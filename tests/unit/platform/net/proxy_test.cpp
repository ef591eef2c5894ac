// The client's requests take the desktop's proxy, as GIO resolves it per URL. The desktop's
// settings here are GNOME's proxy settings in an in-memory settings store, which only GIO reads:
// libcurl alone would never see them. For http URLs the loopback fixture server plays the proxy: it
// answers the absolute-form request target that a client sends to an http proxy. For https URLs a
// loopback CONNECT proxy tunnels to the loopback TLS server.
#include "platform/net/proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/runtime/time.h"
#include "tests/support/connect_proxy.h"
#include "tests/unit/platform/net/net_test_support.h"

namespace tolvenmark::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::ConnectProxy;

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
    https_settings = g_settings_new("org.gnome.system.proxy.https");
  }
  void TearDown() override {
    g_settings_set_string(proxy_settings, "mode", "none");
    g_object_unref(https_settings);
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

  // Every https URL, loopback ones too, goes through the proxy at `port`.
  void use_manual_https_proxy(int port) {
    const char* none[] = {nullptr};
    g_settings_set_strv(proxy_settings, "ignore-hosts", none);
    g_settings_set_string(https_settings, "host", "127.0.0.1");
    g_settings_set_int(https_settings, "port", port);
    g_settings_set_string(proxy_settings, "mode", "manual");
  }

  testing::Fetched get(std::string url) {
    HttpSettings settings;
    settings.ca_file = FixtureServer::ca_file();
    settings.connect_timeout = 15s;
    settings.read_timeout = 15s;
    auto client = HttpClient::create(std::move(settings));
    EXPECT_TRUE(client);
    return run(io, fetch(*client, std::move(url)));
  }

  // The proxy the client's lookup chooses for `url`, as a request would ask for it.
  std::optional<std::string> proxy_for(std::string url) {
    return run(io, [](std::string asked) -> rt::Task<std::optional<std::string>> {
      const auto deadline = co_await rt::steady_now() + 10s;
      auto proxy = co_await look_up_proxy(std::move(asked), deadline);
      co_return proxy ? *proxy : std::nullopt;
    }(std::move(url)));
  }

  asio::io_context io;
  std::unique_ptr<FixtureServer> server;
  GSettings* proxy_settings = nullptr;
  GSettings* http_settings = nullptr;
  GSettings* https_settings = nullptr;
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

// The tunnel carries the whole exchange: the answer's head, whatever its status, and its body.
TEST_F(DesktopProxy, AnHttpsRequestTunnelsThroughTheDesktopsProxyToTheHost) {
  auto tls = FixtureServer::start(test::Tls::on);
  ASSERT_TRUE(tls) << tls.error();
  auto proxy = ConnectProxy::start();
  ASSERT_TRUE(proxy) << proxy.error();
  constexpr std::uint64_t kSize = 700 * 1024;
  (*tls)->script("/maps/a.glb", {Reply::ok(Body::pattern(kSize))});
  (*tls)->script("/maps/moved.glb", {Reply::redirect(302, "/maps/a.glb")});
  (*tls)->script("/maps/gone.glb", {Reply::with_status(404, "gone")});
  use_manual_https_proxy((*proxy)->port());
  const std::string target = "127.0.0.1:" + std::to_string((*tls)->port());

  struct Case {
    const char* path;
    int status;
    std::string body;
    std::optional<std::string> location;
  };
  const std::vector<Case> cases = {
      {"/maps/a.glb", 200, test::pattern_bytes(0, kSize), std::nullopt},
      {"/maps/moved.glb", 302, "", "/maps/a.glb"},
      {"/maps/gone.glb", 404, "gone", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path);
    const auto fetched = get((*tls)->url(c.path));
    ASSERT_FALSE(fetched.head_error) << fetched.head_error->text;
    EXPECT_FALSE(fetched.body_error);
    EXPECT_EQ(fetched.status, c.status);
    EXPECT_EQ(fetched.body.size(), c.body.size());
    EXPECT_TRUE(fetched.body == c.body);
    EXPECT_EQ(fetched.location, c.location);
    EXPECT_EQ((*proxy)->tunnels().size(), i + 1);
  }
  EXPECT_EQ((*proxy)->tunnels(), std::vector<std::string>(cases.size(), target));
  EXPECT_EQ((*tls)->requests().size(), cases.size());
}

// A proxy that refuses the tunnel fails the request as a host that cannot be reached does: a
// network error, with the proxy's answer in its text, never an answer of the host.
TEST_F(DesktopProxy, AProxyThatRefusesTheTunnelFailsTheRequestAsAnUnreachableHostDoes) {
  auto tls = FixtureServer::start(test::Tls::on);
  ASSERT_TRUE(tls) << tls.error();
  auto proxy = ConnectProxy::start();
  ASSERT_TRUE(proxy) << proxy.error();
  (*tls)->script("/maps/a.glb", {Reply::ok(Body::text("never sent"))});

  g_settings_set_string(proxy_settings, "mode", "none");
  const auto direct = get("https://127.0.0.1:1/maps/a.glb");
  ASSERT_TRUE(direct.head_error);
  EXPECT_EQ(direct.head_error->kind, NetError::Kind::network);

  use_manual_https_proxy((*proxy)->port());
  for (int status : {407, 502}) {
    SCOPED_TRACE(status);
    (*proxy)->refuse_with(status);
    const auto fetched = get((*tls)->url("/maps/a.glb"));
    ASSERT_TRUE(fetched.head_error) << "status " << fetched.status;
    EXPECT_EQ(fetched.head_error->kind, direct.head_error->kind);
    EXPECT_NE(fetched.head_error->text.find(std::to_string(status)), std::string::npos) << fetched.head_error->text;
  }
  EXPECT_EQ((*proxy)->connects().size(), 2u);
  EXPECT_TRUE((*tls)->requests().empty());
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
