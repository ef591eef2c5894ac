// load_map_asset of the largest release file (53,060,580 bytes) through the download path, from the
// loopback fixture server, against `curl -s -o FILE URL` followed by `openssl dgst -sha256 FILE`.
// Prints the two times and, last, `ratio: X` (ours / the tools'); the goal is at most 1.2.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "bench/map-load-cached/bench_support.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fixture_server.h"
#include "tests/unit/map_assets/temp_dir.h"

using namespace tolvenmark;
using namespace tolvenmark::map_assets;

int main() {
  constexpr int kRounds = 5;
  constexpr std::uint64_t kSize = 53'060'580;
  const std::string digest = crypto::sha256_hex(test::pattern_bytes(0, kSize));
  const Asset asset{"/maps/pearl/" + digest + "/pearl-playable-colored.glb", digest, kSize};

  auto server = test::FixtureServer::start();
  if (!server) return std::fprintf(stderr, "%s\n", server.error().c_str()), 1;
  (*server)->script(asset.path, {test::Reply::ok(test::Body::pattern(kSize))});
  (*server)->script("/api/map-region", {test::Reply::ok(test::Body::text(R"({"region":"US"})"))});

  testing::TempDir root;
  auto runtime = std::make_shared<rt::Runtime>();
  shell::sim::SimOptions options;
  options.resource_dir = root / "resources";
  options.local_data_dir = root / "data";
  auto sim = testing::build_map_sim(runtime, options);
  if (!sim) return std::fprintf(stderr, "%s\n", sim.error().c_str()), 1;
  (*sim)->run([](shell::App&, const shell::RunEvent&) {});
  const std::string origin = (*server)->url("");
  auto assets = create_map_assets(**sim, {origin, origin, origin});
  if (!assets) return std::fprintf(stderr, "%s\n", assets.error().c_str()), 1;
  (*sim)->manage(*assets);
  shell::WindowSpec spec;
  spec.label = "main";
  spec.url = "https://site.test/trainer/";
  if (!(*sim)->create_window(std::move(spec))) return 1;

  const auto cached = object_path((*assets)->dirs.cache, asset);
  int id = 0;
  auto load = [&] {
    std::filesystem::remove(cached);  // every round downloads
    auto outcome = (*sim)->invoke("main", "load_map_asset",
                                  testing::load_args(asset, fmt::format("{:08x}-0000-4000-8000-000000000000", ++id)));
    (*sim)->pump_until([&] { return outcome->state != shell::sim::InvokeOutcome::State::pending; },
                       std::chrono::seconds(120));
    return outcome->state == shell::sim::InvokeOutcome::State::resolved_bytes && outcome->bytes.size() == kSize;
  };
  const std::string file = (root / "curl.glb").string();
  auto tools = [&] {
    return bench::shell_command("curl -s -o " + bench::quoted(file) + " " + bench::quoted((*server)->url(asset.path))) &&
           bench::shell_command("openssl dgst -sha256 " + bench::quoted(file));
  };

  load();  // the region query and the first connection happen once per run
  const double ours = bench::best_seconds(kRounds, load);
  const double theirs = bench::best_seconds(kRounds, tools);
  std::printf("load_map_asset by download: %.1f ms\n", ours * 1000);
  std::printf("curl -s -o FILE and openssl dgst -sha256 FILE: %.1f ms\n", theirs * 1000);
  runtime.reset();
  sim->reset();
  std::printf("ratio: %.3f\n", ours / theirs);
  return 0;
}
