// Compares load_map_asset of the largest release file (53,060,580 bytes), found in the download
// cache and taken through the whole command road of the simulated shell (whose page is handed the
// sealed memory file), with the least any program must do to hand a page those bytes checked and
// unchangeable: read the file once, hash every byte once, copy them once into a memory file and
// seal it. The limit does that in this same process in the quickest of the ways weighed by
// bench/sealed-fill (bench/README.md): one thread reads each piece into a ring and writes it into
// the memory file while a second hashes it. Both sides read from the page cache; neither side's
// timing holds the freeing of its previous memory file (a page holds its map until the next).
// Prints the medians and, last, "ratio: X" (ours / the limit's); the goal is at most 1.10.
//
//   map-load-cached [pairs]        (default 9, at least 7)
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "bench/map-load-cached/bench_support.h"
#include "bench/support/paired_runs.h"
#include "bench/support/sealed_fill.h"
#include "tests/support/temp_dir.h"
#include "tools/map_files/glb_maker.h"

using namespace tolvenmark;
using namespace tolvenmark::map_assets;

int main(int argc, char** argv) {
  const int pairs = bench::pairs_from(argc, argv);
  const auto& pearl = map_files::kReleaseMaps[16];
  auto content = map_files::make_glb(pearl.slug, pearl.file_name, pearl.byte_length);
  if (!content) bench::give_up(content.error());
  const std::string digest = map_files::sha256_hex(*content);
  const Asset asset{fmt::format("/maps/{}/{}/{}", pearl.slug, digest, pearl.file_name), digest, pearl.byte_length};

  bench::MapLoadBench road("http://127.0.0.1:9");  // nothing is downloaded

  const auto file = object_path(road.assets->dirs.cache, asset);
  test::write_bytes(file, *content);
  content->clear();
  content->shrink_to_fit();

  bench::SealedFill fill;
  auto times = bench::alternate(
      pairs,
      [&] {
        road.let_go();
        return bench::timed([&] { return road.load(asset, std::chrono::seconds(60)); });
      },
      [&] {
        int sealed = -1;
        auto wall = bench::timed([&] {
          sealed = fill.two_threads(file.string(), asset.byteLength, digest);
          return sealed >= 0;
        });
        if (sealed >= 0) ::close(sealed);
        return wall;
      });
  bench::report(times, "load_map_asset from the cache", "read, hash and seal a memory file in this process");
  return 0;
}
