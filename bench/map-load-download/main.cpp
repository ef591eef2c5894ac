// Compares load_map_asset of the largest release file (53,060,580 bytes) through the download
// road (the loopback fixture server, the simulated shell's command road, the map library's file
// steps) with libcurl driven directly in this same process doing the same work: hash every byte
// as it streams in, write it to a temporary file and into a memory file, flush the temporary file
// to disk, rename it onto its object name and seal the memory file.
//
// Why the limit is the limit: that is the least a download must do that is verified while it
// streams, stored durably, and handed to the page as bytes nobody can change afterwards: the stored
// file is not those bytes (anyone may write it later), so each byte is written twice, once to the
// disk and once into memory that can be sealed. The client receives on its curl thread while hashing
// and writing go on elsewhere, so the limit does the same work with the same overlap and nothing
// else: curl_easy_perform receives on this thread and hands full batches to one thread that hashes
// them (bench/support/hashing_pipeline.h); the two writes are made where the limit is quickest
// (bench/README.md), with the receive buffer and batch size that are best for the limit itself.
// Neither side's timing holds the removal of its previous file or the closing of its previous
// memory file: both let go of them before the clock starts.
//
// The fixture server runs in a child process, so this process's CPU time is the two sides' only;
// each side's median CPU time per load is printed. Prints the medians and, last, "ratio: X"
// (ours / the limit's; goals: wall ≤ 1.10, CPU ≤ 1.15).
//
//   map-load-download [pairs]        (default 9, at least 7)
//   BENCH_LIMIT_WRITES=receiver|hasher|thread BENCH_LIMIT_WRITEBACK=0|1 map-load-download
//                                    (where the limit writes, whether it starts the disk's writing early)
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Where the limit writes: on the receiving thread, straight from curl's buffer before the batch
// copy ("receiver"), on the hashing thread after the hash ("hasher"), or on a thread of their own
// while the next batch is hashed ("thread"); and whether it starts the disk's writing of each batch
// at once ("BENCH_LIMIT_WRITEBACK=0" not). The defaults are its best here (bench/README.md).
enum class LimitWrites { receiver, hasher, thread };
const LimitWrites kLimitWrites = [] {
  const char* where = std::getenv("BENCH_LIMIT_WRITES");
  if (where && std::strcmp(where, "receiver") == 0) return LimitWrites::receiver;
  if (where && std::strcmp(where, "hasher") == 0) return LimitWrites::hasher;
  return LimitWrites::thread;
}();
const bool kLimitWriteBack = [] {
  const char* write_back = std::getenv("BENCH_LIMIT_WRITEBACK");
  return !write_back || std::strcmp(write_back, "0") != 0;
}();

struct LimitBody {
  bench::HashingPipeline* pipeline;
  int fd, memfd;
  bool write_failed = false;
};

std::size_t to_pipeline(char* data, std::size_t, std::size_t size, void* user) {
  auto& body = *static_cast<LimitBody*>(user);
  if (kLimitWrites == LimitWrites::receiver && !body.write_failed) {
    body.write_failed = !bench::HashingPipeline::write_all(body.fd, data, size) ||
                        !bench::HashingPipeline::write_all(body.memfd, data, size);
    if (kLimitWriteBack) ::sync_file_range(body.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  body.pipeline->add(data, size);
  return size;
}

struct LimitFiles {
  std::filesystem::path temp, object;
};

struct FdCloser {
  int& fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// One download of the limit; `sealed` receives the sealed memory file, which the caller closes
// outside the timing (a page would hold it).
bool limit(CURL* easy, bench::HashingPipeline& pipeline, const std::string& url, const LimitFiles& files,
           const map_assets::Asset& asset, int& sealed) {
  int fd = ::open(files.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FdCloser closes_fd{fd};
  if (fd < 0) return false;
  sealed = ::memfd_create("bench-download", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (sealed < 0) return false;
  LimitBody body{&pipeline, fd, sealed};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kLimitReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &to_pipeline);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (kLimitWrites == LimitWrites::receiver) {
    pipeline.begin(-1);
  } else {
    pipeline.begin(fd, sealed, kLimitWriteBack,
                   kLimitWrites == LimitWrites::thread ? bench::HashingPipeline::Writes::own_thread
                                                       : bench::HashingPipeline::Writes::after_hash);
  }
  const bool received = curl_easy_perform(easy) == CURLE_OK;
  const auto digest = pipeline.finish();
  curl_off_t length = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &length);
  if (!received || body.write_failed || !digest || static_cast<std::uint64_t>(length) != asset.byteLength ||
      *digest != asset.sha256 || ::fsync(fd) != 0)
    return false;
  std::error_code ec;
  std::filesystem::rename(files.temp, files.object, ec);
  return !ec && ::fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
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
        road.let_go();
        return measured(our_cpu, [&] { return road.load(asset, std::chrono::seconds(120)); });
      },
      [&] {
        std::filesystem::remove(files.object);
        int sealed = -1;
        auto wall = measured(limit_cpu, [&] { return limit(easy, pipeline, url, files, asset, sealed); });
        if (sealed >= 0) ::close(sealed);
        return wall;
      });
  // The warm-up run of each side is not among the pairs.
  our_cpu.erase(our_cpu.begin());
  limit_cpu.erase(limit_cpu.begin());
  bench::report_cpu(our_cpu, limit_cpu);
  bench::report(times, "load_map_asset by download",
                "libcurl receiving, hashing, writing file and memory file; flush, rename, seal");
  curl_easy_cleanup(easy);
  return 0;
}
