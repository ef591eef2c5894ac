// Weighs the ways of handing over checked, sealed bytes (bench/support/sealed_fill.h) against one
// another and against reading and hashing alone, over one 53,060,580-byte file in the page cache.
// The ways take turns round after round, the first of a round moving on by one each round, after
// one unmeasured round; prints each way's median, minimum and maximum.
//
//   sealed-fill [rounds]        (default 15)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "bench/support/paired_runs.h"
#include "bench/support/sealed_fill.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"

using namespace tolvenmark;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 3) : 15;
  constexpr std::uint64_t kSize = 53'060'580;
  test::TempDir dir;
  const auto file = (dir.path() / "map.glb").string();
  {
    const std::string bytes = test::pattern_bytes(0, kSize);
    test::write_bytes(file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  const std::string digest = crypto::sha256_hex(test::pattern_bytes(0, kSize));
  bench::SealedFill fill;
  // Reading and hashing alone, into the same kept buffer: what the sealed copy adds is measured against it.
  std::vector<std::uint8_t> buffer(bench::SealedFill::kPiece);
  auto read_and_hash = [&]() -> int {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    crypto::Sha256 hash;
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
      hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return hash.finish_hex() == digest ? ::dup(0) : -1;
  };
  struct Way {
    const char* name;
    std::function<int()> run;
    std::vector<double> times;
  };
  std::vector<Way> ways{
      {"read and hash only, no sealed copy", read_and_hash, {}},
      {"one thread: read, hash, write a piece", [&] { return fill.one_thread(file, kSize, digest); }, {}},
      {"two threads: read and write; hash", [&] { return fill.two_threads(file, kSize, digest); }, {}},
      {"sendfile, then hash a mapping", [&] { return fill.kernel_copy(file, kSize, digest); }, {}},
      {"read into a writable mapping, hash", [&] { return fill.into_mapping(file, kSize, digest); }, {}},
  };
  for (int round = -1; round < rounds; ++round) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      auto& way = ways[(k + static_cast<std::size_t>(round + 1)) % ways.size()];
      int fd = -1;
      auto ms = bench::timed([&] { return (fd = way.run()) >= 0; });
      if (!ms) bench::give_up(fmt::format("{} failed", way.name));
      ::close(fd);  // the sealed file's pages go back before the next way runs
      if (round >= 0) way.times.push_back(*ms);
    }
  }
  for (const auto& way : ways) {
    std::printf("%-40s median %6.1f ms (min %.1f, max %.1f)\n", way.name, bench::median(way.times),
                *std::min_element(way.times.begin(), way.times.end()),
                *std::max_element(way.times.begin(), way.times.end()));
  }
  return 0;
}
