// Compares load_map_asset of the largest release file (53,060,580 bytes), found in the download
// cache and taken through the whole command road of the simulated shell, with reading the same
// file into one buffer and hashing it with SHA-256 in this same process. That is the limit: a
// load from the cache must hold the whole file in memory and check its digest, and nothing can do
// less than one read pass and one hash pass. Both sides read from the page cache.
// Prints the medians and, last, "ratio: X" (ours / the limit's); the goal is at most 1.10.
//
//   map-load-cached [pairs]        (default 9, at least 7)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "bench/map-load-cached/bench_support.h"
#include "bench/support/paired_runs.h"
#include "platform/crypto/sha256.h"
#include "tests/support/temp_dir.h"
#include "tools/map_files/glb_maker.h"

using namespace tolvenmark;
using namespace tolvenmark::map_assets;

namespace {

// The limit: one whole-file buffer (huge-page backed, as the client's own), read in large pieces,
// each hashed right after it arrives.
bool read_and_hash(const std::filesystem::path& file, std::uint64_t length, const std::string& digest) {
  constexpr std::size_t kPiece = 4 << 20;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* buffer = static_cast<std::uint8_t*>(tolvenmark::detail::map_large_buffer(length));
  crypto::Sha256 hash;
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t got = ::read(fd, buffer + done, std::min<std::uint64_t>(kPiece, length - done));
    if (got <= 0) break;
    hash.update(std::span<const std::uint8_t>(buffer + done, static_cast<std::size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  const bool good = done == length && hash.finish_hex() == digest;
  tolvenmark::detail::unmap_large_buffer(buffer, length);
  return good;
}

}  // namespace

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

  auto times = bench::alternate(
      pairs, [&] { return bench::timed([&] { return road.load(asset, std::chrono::seconds(60)); }); },
      [&] { return bench::timed([&] { return read_and_hash(file, asset.byteLength, digest); }); });
  bench::report(times, "load_map_asset from the cache", "read and SHA-256 in this process");
  return 0;
}
