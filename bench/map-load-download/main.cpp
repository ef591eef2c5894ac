// Compares load_map_asset of the largest release file (53,060,580 bytes) through the download
// road (the loopback fixture server, the simulated shell's command road, the map library's file
// steps) with libcurl driven directly in this same process doing the same work: hash every byte
// as it streams in, write it to a temporary file, flush the file to disk, rename it onto its
// object name and read it back whole.
//
// Why the limit is the limit: that is the least a download must do that is verified while it
// streams and stored durably before the page gets its bytes. The client receives on its curl
// thread while hashing and writing go on elsewhere, so the limit does the same work with the
// same overlap and nothing else: curl_easy_perform receives on this thread and hands full batches
// to one thread that hashes and writes them (bench/support/hashing_pipeline.h), with the receive
// buffer and batch size that are best for the limit itself (bench/README.md). Neither side's
// timing holds the removal of its previous file: both remove it before the clock starts.
//
// The fixture server runs in a child process, so this process's CPU time is the two sides' only;
// each side's median CPU time per load is printed. Prints the medians and, last, "ratio: X"
// (ours / the limit's; goals: wall ≤ 1.05, CPU ≤ 1.15).
//
//   map-load-download [pairs]        (default 9, at least 7)
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "bench/map-load-cached/bench_support.h"
#include "bench/support/hashing_pipeline.h"
#include "bench/support/server_process.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fixture_server.h"

using namespace tolvenmark;

namespace {

// The limit's receive buffer and hand-over batch, its best on this machine (bench/README.md).
constexpr long kLimitReceiveBuffer = 1024 * 1024;
constexpr std::size_t kLimitBatch = 1024 * 1024;

std::size_t to_pipeline(char* data, std::size_t, std::size_t size, void* user) {
  static_cast<bench::HashingPipeline*>(user)->add(data, size);
  return size;
}

bool read_back(const std::filesystem::path& file, std::uint64_t length) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Bytes content(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t got = ::read(fd, content.data() + done, length - done);
    if (got <= 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return done == length;
}

struct LimitFiles {
  std::filesystem::path temp, object;
};

bool limit(CURL* easy, bench::HashingPipeline& pipeline, const std::string& url, const LimitFiles& files,
           const map_assets::Asset& asset) {
  const int fd = ::open(files.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kLimitReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &to_pipeline);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&pipeline));
  pipeline.begin(fd);
  const bool received = curl_easy_perform(easy) == CURLE_OK;
  const auto digest = pipeline.finish();
  curl_off_t length = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &length);
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!received || !digest || !synced || static_cast<std::uint64_t>(length) != asset.byteLength ||
      *digest != asset.sha256)
    return false;
  std::error_code ec;
  std::filesystem::rename(files.temp, files.object, ec);
  return !ec && read_back(files.object, asset.byteLength);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = bench::pairs_from(argc, argv);
  constexpr std::uint64_t kSize = 53'060'580;
  const std::string digest = crypto::sha256_hex(test::pattern_bytes(0, kSize));
  const map_assets::Asset asset{"/maps/pearl/" + digest + "/pearl-playable-colored.glb", digest, kSize};

  auto server = bench::ServerProcess::start([&](test::FixtureServer& s) {
    s.script(asset.path, {test::Reply::ok(test::Body::pattern(kSize))});
    s.script("/api/map-region", {test::Reply::ok(test::Body::text(R"({"region":"US"})"))});
  });

  bench::MapLoadBench road(server.url(""));
  const auto cached = map_assets::object_path(road.assets->dirs.cache, asset);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  if (!easy) bench::give_up("curl_easy_init failed");
  const std::string url = server.url(asset.path);
  const LimitFiles files{road.root.path() / "limit.part", road.root.path() / "limit.glb"};
  bench::HashingPipeline pipeline(kLimitBatch);

  std::vector<double> our_cpu, limit_cpu;
  auto measured = [](std::vector<double>& cpu, const std::function<bool()>& run) {
    const double before = bench::process_cpu_ms();
    auto wall = bench::timed(run);
    cpu.push_back(bench::process_cpu_ms() - before);
    return wall;
  };
  auto times = bench::alternate(
      pairs,
      [&] {
        std::filesystem::remove(cached);  // every run downloads
        return measured(our_cpu, [&] { return road.load(asset, std::chrono::seconds(120)); });
      },
      [&] {
        std::filesystem::remove(files.object);
        return measured(limit_cpu, [&] { return limit(easy, pipeline, url, files, asset); });
      });
  // The warm-up run of each side is not among the pairs.
  our_cpu.erase(our_cpu.begin());
  limit_cpu.erase(limit_cpu.begin());
  bench::report_cpu(our_cpu, limit_cpu);
  bench::report(times, "load_map_asset by download",
                "libcurl receiving, one thread hashing and writing; flush, rename, read back");
  curl_easy_cleanup(easy);
  return 0;
}
