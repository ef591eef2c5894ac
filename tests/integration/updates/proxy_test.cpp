// The update check and the package download from an https release host behind a proxy that the
// environment names: each request tunnels through the loopback CONNECT proxy to the loopback TLS
// server, redirects included; a proxy that refuses ends the check as a host that cannot be reached
// does; a PAC file whose server never answers ends it at the check's own time limit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/integration/updates/harness.h"
#include "tests/support/connect_proxy.h"

namespace tolvenmark::updates::testing {
namespace {

using namespace std::chrono_literals;
using shell::DialogAnswer;
using test::Body;
using test::Reply;

// Before anything in this program asks GIO for its resolver: the proxy settings of a desktop
// without its own, the environment's.
const bool kProxyFromTheEnvironment = test::proxy_settings_from_environment();

constexpr std::string_view kMovedPath = "/brassel/tolvenmark-desktop/releases/0.0.4/moved";

class ProxiedUpdate : public UpdateHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kProxyFromTheEnvironment);
    UpdateHarness::SetUp();
    auto started = test::ConnectProxy::start();
    ASSERT_TRUE(started) << started.error();
    proxy = std::move(*started);
    ::setenv("https_proxy", proxy->url().c_str(), 1);
  }
  void TearDown() override {
    // A lookup waiting for the PAC file ends once its server is gone.
    pac_host.reset();
    UpdateHarness::TearDown();
    ::unsetenv("https_proxy");
  }
  UpdateSettings settings() const override {
    UpdateSettings s = UpdateHarness::settings();
    s.updater.check_timeout = check_timeout;
    return s;
  }

  std::string host_target() const { return "127.0.0.1:" + std::to_string(server->port()); }
  // Every tunnel the proxy made led to the release host, and there was one at least.
  void expect_tunnels_to_the_host() const {
    const auto tunnels = proxy->tunnels();
    EXPECT_FALSE(tunnels.empty());
    EXPECT_EQ(tunnels, std::vector<std::string>(tunnels.size(), host_target()));
  }
  // Runs an interactive check to its dialog; the status line it ended with.
  std::string check_to_its_dialog() {
    start_update_check(*app, true);
    EXPECT_TRUE(dialogs_become(1));
    const std::string ended = line();
    EXPECT_TRUE(app->answer_dialog(0, DialogAnswer::first));
    return ended;
  }

  std::chrono::milliseconds check_timeout{15'000};
  std::unique_ptr<test::ConnectProxy> proxy;
  std::unique_ptr<test::SilentServer> pac_host;
};

TEST_F(ProxiedUpdate, TheCheckAndTheRedirectedDownloadGoThroughTheProxy) {
  start();
  const std::string package = "package bytes through the tunnel";
  publish_release(package);
  // The feed names an address that hands the package over by a redirect, as release hosts do.
  const auto signature = release_signature(package);
  server->script(std::string(kFeedPath),
                 {Reply::ok(Body::text(manifest("0.0.4", server->url(kMovedPath), signature)))});
  server->script(std::string(kMovedPath), {Reply::redirect(302, server->url(kReleasePath))});

  start_update_check(*app, false);
  ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
  expect_tunnels_to_the_host();
  start_update_download(*app);
  ASSERT_TRUE(line_becomes("0.0.4 已下载并验证，可安装重启"));
  expect_tunnels_to_the_host();

  std::vector<std::string> targets;
  for (const auto& request : server->requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{std::string(kFeedPath), std::string(kMovedPath),
                                               std::string(kReleasePath)}));
}

TEST_F(ProxiedUpdate, AProxyThatRefusesEndsTheCheckAsAnUnreachableHostDoes) {
  start();
  publish_release("package");
  std::vector<std::string> ended;
  for (int status : {407, 502}) {
    proxy->refuse_with(status);
    ended.push_back(check_to_its_dialog());
  }
  EXPECT_TRUE(server->requests().empty());
  // Without a proxy, and nothing listening at the release host's address.
  ::unsetenv("https_proxy");
  server.reset();
  const std::string direct = check_to_its_dialog();
  EXPECT_EQ(direct, "无法连接更新服务，可重试");
  EXPECT_EQ(ended, std::vector<std::string>(2, direct));
}

TEST_F(ProxiedUpdate, APacFileThatNeverComesEndsTheCheckAtItsTimeLimit) {
  check_timeout = 500ms;
  auto started = test::SilentServer::start();
  ASSERT_TRUE(started) << started.error();
  pac_host = std::move(*started);
  ::setenv("https_proxy", ("pac+" + pac_host->url("/proxy.pac")).c_str(), 1);
  start();
  publish_release("package");
  EXPECT_EQ(check_to_its_dialog(), "检查更新超时，可重试");
  EXPECT_GE(pac_host->accepted(), 1u) << "the PAC file was never asked for";
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace tolvenmark::updates::testing
