// The real program under a virtual display, with https_proxy naming a loopback CONNECT proxy: the
// update check it makes at start tunnels through the proxy to the loopback https release host (a
// test build trusts the host's CA through TOLVENMARK_TEST_CA_FILE). With https_proxy naming a PAC
// file whose server never answers, that check ends at its time limit. The trainer site is plain
// http, which the proxy setting does not cover.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "tests/support/client_process.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/test_certificate.h"

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFeedPath = "/brassel/tolvenmark-desktop/stable/latest.json";

int port_of(std::string_view origin) { return std::stoi(std::string(origin.substr(origin.rfind(':') + 1))); }

std::string release_target() { return "127.0.0.1:" + std::to_string(port_of(config::kBuildConfig.release_origin)); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class ProxyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("tolvenmark-proxy-e2e-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);

    ASSERT_TRUE(site.set_mount_point("/", std::string(TOLVENMARK_SOURCE_DIR) + "/tests/fixtures/trainer-site"));
    site.set_file_extension_and_mimetype_mapping("", "application/json");
    ASSERT_TRUE(site.bind_to_port("127.0.0.1", port_of(config::kBuildConfig.site_origin)));
    site_thread = std::thread([this] { site.listen_after_bind(); });

    auto certificate = test::make_test_certificate();
    ASSERT_TRUE(certificate) << certificate.error();
    std::ofstream(home / "ca.pem") << certificate->ca_pem;
    std::ofstream(home / "server.pem") << certificate->server_cert_pem;
    std::ofstream(home / "server-key.pem") << certificate->server_key_pem;
    release = std::make_unique<httplib::SSLServer>((home / "server.pem").c_str(), (home / "server-key.pem").c_str());
    // No newer release: the check ends quietly.
    release->Get(std::string(kFeedPath), [this](const httplib::Request&, httplib::Response& response) {
      ++feed_requests;
      response.status = 204;
    });
    ASSERT_TRUE(release->is_valid()) << "the release host's TLS set-up failed";
    ASSERT_TRUE(release->bind_to_port("127.0.0.1", port_of(config::kBuildConfig.release_origin)));
    release_thread = std::thread([this] { release->listen_after_bind(); });

    auto started = test::ConnectProxy::start();
    ASSERT_TRUE(started) << started.error();
    proxy = std::move(*started);
  }

  void TearDown() override {
    site.stop();
    if (release) release->stop();
    if (site_thread.joinable()) site_thread.join();
    if (release_thread.joinable()) release_thread.join();
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- client ---\n%s\n", read_file(home / "client.log").c_str());
    fs::remove_all(home);
  }

  // The client with the proxy in its environment, read through GIO's resolver as on a desktop
  // without proxy settings of its own.
  test::ClientProcess::Options client(const std::string& https_proxy) const {
    return {.program = TOLVENMARK_BINARY,
            .home = home,
            .environment = {"https_proxy=" + https_proxy, "GIO_USE_PROXY_RESOLVER=libproxy",
                            "TOLVENMARK_TEST_CA_FILE=" + (home / "ca.pem").string()},
            .output = home / "client.log"};
  }

  fs::path home;
  httplib::Server site;
  std::unique_ptr<httplib::SSLServer> release;
  std::thread site_thread, release_thread;
  std::atomic<int> feed_requests{0};
  std::unique_ptr<test::ConnectProxy> proxy;
};

TEST_F(ProxyE2e, TheUpdateCheckAtStartReachesTheReleaseHostThroughTheProxy) {
  test::ClientProcess running(client(proxy->url()));
  ASSERT_TRUE(running.started());
  ASSERT_TRUE(eventually([&] { return feed_requests.load() >= 1; }, 60s))
      << "the feed request never reached the release host; CONNECTs: " << proxy->connects().size();
  const auto tunnels = proxy->tunnels();
  EXPECT_FALSE(tunnels.empty());
  EXPECT_EQ(tunnels, std::vector<std::string>(tunnels.size(), release_target()));
  EXPECT_FALSE(running.wait_exit(1s)) << "the client ended";
}

TEST_F(ProxyE2e, APacFileThatNeverComesEndsTheUpdateCheckAtStartAtItsTimeLimit) {
  auto pac_host = test::SilentServer::start();
  ASSERT_TRUE(pac_host) << pac_host.error();
  test::ClientProcess running(client("pac+" + (*pac_host)->url("/proxy.pac")));
  ASSERT_TRUE(running.started());
  // The check's limit is 15 s; the wait allows for a slow start.
  ASSERT_TRUE(eventually([&] { return read_file(home / "client.log").find("壳更新检查：检查更新超时，可重试（Timeout）") != std::string::npos; }, 90s))
      << "the update check never ended";
  EXPECT_GE((*pac_host)->accepted(), 1u) << "the PAC file was never asked for";
  EXPECT_EQ(feed_requests.load(), 0);
  EXPECT_FALSE(running.wait_exit(1s)) << "the client ended";
}

}  // namespace
}  // namespace tolvenmark::e2e
