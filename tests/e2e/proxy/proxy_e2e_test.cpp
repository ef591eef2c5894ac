// The real program under a virtual display, with https_proxy naming a loopback CONNECT proxy: the
// update check it makes at start tunnels through the proxy to the loopback https release host (a
// test build trusts the host's CA through TOLVENMARK_TEST_CA_FILE). With https_proxy naming a PAC
// file whose server never answers, that check ends at its time limit. With http_proxy and
// https_proxy both naming the proxy and no no_proxy, as managed desktops set them, the trainer site
// itself comes through the proxy, and a map load in the page still gets its bytes, which travel
// on no network road.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "platform/crypto/sha256.h"
#include "tests/support/client_process.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fixture_server.h"
#include "tests/support/test_certificate.h"
#include "tests/support/trainer_site.h"

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFeedPath = "/brassel/tolvenmark-desktop/stable/latest.json";

std::string release_target() {
  return "127.0.0.1:" + std::to_string(test::port_of(config::kBuildConfig.release_origin));
}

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
    test::make_client_home(home);

    // A test with a trainer page of its own has it served in place of the fixture's.
    site.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      if (request.path != "/trainer/" || map_load_page.empty()) return httplib::Server::HandlerResponse::Unhandled;
      response.set_content(map_load_page, "text/html");
      return httplib::Server::HandlerResponse::Handled;
    });
    site.Get("/map-load/report", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(report_mutex);
        report = request.get_param_value("outcome");
      }
      response.status = 204;
    });
    ASSERT_TRUE(site.set_mount_point("/", std::string(TOLVENMARK_SOURCE_DIR) + "/tests/fixtures/trainer-site"));
    site.set_file_extension_and_mimetype_mapping("", "application/json");
    ASSERT_TRUE(site.bind_to_port("127.0.0.1", test::port_of(config::kBuildConfig.site_origin)))
        << "the fixture site cannot listen on " << config::kBuildConfig.site_origin;
    site_thread = test::serve_after_bind(site);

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
    ASSERT_TRUE(release->bind_to_port("127.0.0.1", test::port_of(config::kBuildConfig.release_origin)))
        << "the release host cannot listen on " << config::kBuildConfig.release_origin;
    release_thread = test::serve_after_bind(*release);

    auto started = test::ConnectProxy::start();
    ASSERT_TRUE(started) << started.error();
    proxy = std::move(*started);
  }

  void TearDown() override {
    site.stop();
    if (release) release->stop();
    if (site_thread.joinable()) site_thread.join();
    if (release_thread.joinable()) release_thread.join();
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "--- client ---\n%s\n", read_file(home / "client.log").c_str());
    EXPECT_FALSE(test::remove_client_home(home)) << home << " cannot be removed";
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

  std::string reported() {
    std::lock_guard lock(report_mutex);
    return report;
  }

  fs::path home;
  std::string map_load_page;
  std::mutex report_mutex;
  std::string report;  // guarded by report_mutex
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
  ASSERT_TRUE(eventually(
      [&] {
        return read_file(home / "client.log").find("壳更新检查：检查更新超时，可重试（Timeout）") != std::string::npos;
      },
      90s))
      << "the update check never ended";
  EXPECT_GE((*pac_host)->accepted(), 1u) << "the PAC file was never asked for";
  EXPECT_EQ(feed_requests.load(), 0);
  EXPECT_FALSE(running.wait_exit(1s)) << "the client ended";
}

TEST_F(ProxyE2e, AMapLoadInThePageGetsItsBytesWithEveryProxyVariableSet) {
  constexpr std::uint64_t kMapSize = 3 * 1024 * 1024 + 17;
  const std::string map = test::pattern_bytes(11, kMapSize);
  const std::string sha256 = crypto::sha256_hex(map);
  // Found in the download cache, as after an earlier download.
  const fs::path cache = home / "data" / "com.tolvenmark.desktop" / "map-assets-v1" / "objects";
  fs::create_directories(cache);
  std::ofstream(cache / (sha256 + ".glb"), std::ios::binary)
      .write(map.data(), static_cast<std::streamsize>(map.size()));
  map_load_page =
      "<!doctype html><html><body><div id=\"app\"></div><script>\n"
      "addEventListener('load', async () => {\n"
      "  const asset = { path: '/maps/proxied/" + sha256 + "/proxied.glb', sha256: '" + sha256 +
      "', byteLength: " + std::to_string(kMapSize) + " };\n"
      "  let outcome;\n"
      "  try {\n"
      "    const buffer = await window.__TOLVENMARK_MAP_ASSETS__.load(asset, new AbortController().signal, () => {});\n"
      "    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', buffer));\n"
      "    outcome = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');\n"
      "  } catch (error) {\n"
      "    outcome = 'failed: ' + (error && (error.message || JSON.stringify(error)));\n"
      "  }\n"
      "  fetch('/map-load/report?outcome=' + encodeURIComponent(outcome), { cache: 'no-store' });\n"
      "});\n"
      "</script></body></html>";

  auto options = client(proxy->url());
  options.environment.insert(options.environment.end(),
                             {"http_proxy=" + proxy->url(), "HTTP_PROXY=" + proxy->url(), "HTTPS_PROXY=" + proxy->url(),
                              "no_proxy=", "NO_PROXY="});
  test::ClientProcess running(options);
  ASSERT_TRUE(running.started());
  ASSERT_TRUE(eventually([&] { return !proxy->other_requests().empty(); }, 60s))
      << "the trainer site was not asked for through the proxy";
  ASSERT_TRUE(eventually([&] { return !reported().empty(); }, 90s)) << "the page never reported its load";
  EXPECT_EQ(reported(), sha256) << "the page's load failed or its bytes differ";
  // The site's own requests go through the proxy; the map's bytes went through no proxy at all.
  for (const auto& line : proxy->other_requests())
    EXPECT_NE(line.find(config::kBuildConfig.site_origin), std::string::npos) << line;
  for (const auto& target : proxy->connects()) EXPECT_EQ(target, release_target());
}

}  // namespace
}  // namespace tolvenmark::e2e
