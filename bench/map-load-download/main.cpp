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

  bench::MapLoadBench road((*server)->url(""));

  const auto cached = object_path(road.assets->dirs.cache, asset);
  auto load = [&] {
    std::filesystem::remove(cached);  // every round downloads
    return road.load(asset, std::chrono::seconds(120));
  };
  const std::string file = (road.root / "curl.glb").string();
  auto tools = [&] {
    return bench::shell_command("curl -s -o " + bench::quoted(file) + " " + bench::quoted((*server)->url(asset.path))) &&
           bench::shell_command("openssl dgst -sha256 " + bench::quoted(file));
  };

  load();  // the region query and the first connection happen once per run
  const double ours = bench::best_seconds(kRounds, load);
  const double theirs = bench::best_seconds(kRounds, tools);
  std::printf("load_map_asset by download: %.1f ms\n", ours * 1000);
  std::printf("curl -s -o FILE and openssl dgst -sha256 FILE: %.1f ms\n", theirs * 1000);
  std::printf("ratio: %.3f\n", ours / theirs);
  return 0;
}
