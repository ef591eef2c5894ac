// Map downloads from an https asset host behind a proxy that the environment names: the request
// tunnels through the loopback CONNECT proxy to the loopback TLS server, and a proxy that refuses
// ends the load as a host that cannot be reached does.
#include <cstdlib>

#include "tests/integration/map_assets/harness.h"
#include "tests/support/connect_proxy.h"

namespace tolvenmark::map_assets {
namespace {

using testing::pattern_content;

// Before anything in this program asks GIO for its resolver: the proxy settings of a desktop
// without its own, the environment's.
const bool kProxyFromTheEnvironment = test::proxy_settings_from_environment();

struct ProxiedDownload : testing::MapHarness {
  void SetUp() override {
    ASSERT_TRUE(kProxyFromTheEnvironment);
    auto started = test::FixtureServer::start(test::Tls::on);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auto proxy_started = test::ConnectProxy::start();
    ASSERT_TRUE(proxy_started) << proxy_started.error();
    proxy = std::move(*proxy_started);
    runtime = std::make_shared<rt::Runtime>();
    ::setenv("https_proxy", proxy->url().c_str(), 1);
    use_origin(server->url(""));
  }
  void TearDown() override { ::unsetenv("https_proxy"); }

  void use_origin(const std::string& origin) {
    MapAssetsOptions options;
    options.resource_dir = root / "resources";
    options.local_data_dir = root / "data";
    options.origins = {origin, origin, origin};
    options.clock = &runtime->clock();
    options.ca_file = test::FixtureServer::ca_file();
    options.read_timeout = std::chrono::seconds(5);
    auto built = create_map_assets(options);
    ASSERT_TRUE(built) << built.error();
    assets = std::move(*built);
  }

  std::string host_target() const { return "127.0.0.1:" + std::to_string(server->port()); }

  std::unique_ptr<test::ConnectProxy> proxy;
};

TEST_F(ProxiedDownload, AMapComesFromTheHttpsHostThroughTheProxysTunnel) {
  const Asset asset = asset_of(900'000);
  serve_ok(asset);
  const auto loaded = load(asset);
  ASSERT_TRUE(loaded) << load_outcome_json(loaded.error());
  EXPECT_TRUE(*loaded == pattern_content(asset.byteLength));
  const auto tunnels = proxy->tunnels();
  EXPECT_FALSE(tunnels.empty());
  EXPECT_EQ(tunnels, std::vector<std::string>(tunnels.size(), host_target()));
  EXPECT_EQ(requests_for(asset.path), 1u);
  EXPECT_TRUE(std::filesystem::exists(object_path(assets->dirs.cache, asset)));
}

TEST_F(ProxiedDownload, AProxyThatRefusesEndsTheLoadAsAnUnreachableHostDoes) {
  const Asset asset = asset_of(1000);
  serve_ok(asset);
  struct Case {
    const char* what;
    int refusal;   // the proxy's answer to CONNECT; 0: no proxy at all
  };
  const Case cases[] = {{"no proxy, and nothing listens at the host", 0},
                        {"the proxy asks for credentials", 407},
                        {"the proxy cannot reach the host", 502}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusal == 0) {
      ::unsetenv("https_proxy");
      use_origin("https://127.0.0.1:1");
    } else {
      ::setenv("https_proxy", proxy->url().c_str(), 1);
      use_origin(server->url(""));
      proxy->refuse_with(c.refusal);
    }
    const auto loaded = load(asset);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(load_outcome_json(loaded.error()), load_outcome_json(LoadOutcome::of(LoadCode::network)));
  }
  // A load tries again after a network failure: every try asked the proxy for the host.
  const auto connects = proxy->connects();
  EXPECT_GE(connects.size(), 2u);
  EXPECT_EQ(connects, std::vector<std::string>(connects.size(), host_target()));
  EXPECT_EQ(requests_for(asset.path), 0u);
}

}  // namespace
}  // namespace tolvenmark::map_assets
