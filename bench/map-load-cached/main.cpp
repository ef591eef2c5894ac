// load_map_asset of the largest release file (53,060,580 bytes) found in the download cache,
// through the command road of the simulated shell, against `openssl dgst -sha256` of the same file.
// Prints the two times and, last, `ratio: X` (ours / OpenSSL's); the goal is at most 1.15.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bench/map-load-cached/bench_support.h"
#include "tests/unit/map_assets/temp_dir.h"
#include "tools/map_files/glb_maker.h"

using namespace tolvenmark;
using namespace tolvenmark::map_assets;

int main() {
  constexpr int kRounds = 7;
  const auto& pearl = map_files::kReleaseMaps[16];
  auto content = map_files::make_glb(pearl.slug, pearl.file_name, pearl.byte_length);
  if (!content) {
    std::fprintf(stderr, "%s\n", content.error().c_str());
    return 1;
  }
  const std::string digest = map_files::sha256_hex(*content);
  const Asset asset{fmt::format("/maps/{}/{}/{}", pearl.slug, digest, pearl.file_name), digest, pearl.byte_length};

  bench::MapLoadBench road("http://127.0.0.1:9");  // nothing is downloaded

  const auto file = object_path(road.assets->dirs.cache, asset);
  testing::write_bytes(file, *content);
  content->clear();
  content->shrink_to_fit();

  auto load = [&] { return road.load(asset, std::chrono::seconds(60)); };
  auto openssl = [&] { return bench::shell_command("openssl dgst -sha256 " + bench::quoted(file.string())); };

  load();  // the page cache holds the file from here on, for both sides
  const double ours = bench::best_seconds(kRounds, load);
  const double theirs = bench::best_seconds(kRounds, openssl);
  std::printf("load_map_asset from the cache: %.1f ms\n", ours * 1000);
  std::printf("openssl dgst -sha256: %.1f ms\n", theirs * 1000);
  std::printf("ratio: %.3f\n", ours / theirs);
  return 0;
}
