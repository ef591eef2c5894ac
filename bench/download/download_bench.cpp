// Compares the largest map file's download (53,060,580 bytes) through our HTTP client, hashed with
// SHA-256 as it streams in on an event loop, with libcurl driven directly in this same process.
//
// Why the limit is the limit: the work is to receive the body over loopback and hash every byte.
// Our client receives on its curl thread and hashes on the event loop, so the two overlap; the
// fastest honest way to do the same work here is the same overlap with nothing around it. The
// limit receives with curl_easy_perform on this thread and hands full batches to one hashing
// thread (bench/support/hashing_pipeline.h): one copy out of curl's buffer (which any consumer on
// another thread needs), no event loop, no wake-ups of a task, no inbox. Its receive buffer and
// batch size are the limit's own best on this machine, not our client's: measured in paired runs
// (BENCH_LIMIT_RECEIVE_KIB, BENCH_LIMIT_BATCH_KIB), see bench/README.md. Hashing in curl's write
// callback instead (one thread) is slower here, because receiving and hashing then take turns.
//
// The fixture server runs in a child process (bench/support/server_process.h), so this process's
// CPU time is the two sides' alone; each side's median CPU time per download is printed with the
// wall times. Prints the medians and, last, "ratio: X" (our median wall time over the limit's;
// goals: wall ≤ 1.05, CPU ≤ 1.15).
//
//   download_bench [pairs]        (default 9, at least 7)
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/hashing_pipeline.h"
#include "bench/support/paired_runs.h"
#include "bench/support/server_process.h"
#include "platform/crypto/sha256.h"
#include "platform/net/http_client.h"
#include "tests/support/fixture_server.h"

namespace {

namespace bench = tolvenmark::bench;

constexpr std::uint64_t kBodySize = 53'060'580;
// The limit's receive buffer and hand-over batch, its best on this machine (bench/README.md).
constexpr std::size_t kLimitReceiveKib = 1024;
constexpr std::size_t kLimitBatchKib = 1024;

std::size_t kib_setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  const long value = text ? std::atol(text) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

struct Download {
  bool ok = false;
  std::uint64_t received = 0;
  std::string sha256;
  std::string error;
};

tolvenmark::net::Headers no_cache() { return {{"Cache-Control", "no-cache"}}; }

asio::awaitable<Download> download(const tolvenmark::net::HttpClient& client, std::string url) {
  Download result;
  auto response = co_await client.get(std::move(url), no_cache());
  if (!response) {
    result.error = response.error().text;
    co_return result;
  }
  if (response->status() != 200) {
    result.error = fmt::format("status {}", response->status());
    co_return result;
  }
  tolvenmark::crypto::Sha256 hash;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      result.error = chunk.error().text;
      co_return result;
    }
    if (!*chunk) break;
    hash.update(**chunk);
    result.received += (*chunk)->size();
  }
  result.sha256 = hash.finish_hex();
  result.ok = true;
  co_return result;
}

Download ours(asio::io_context& io, const tolvenmark::net::HttpClient& client, const std::string& url) {
  Download outcome;
  asio::co_spawn(io, download(client, url), [&](std::exception_ptr, Download d) { outcome = std::move(d); });
  io.restart();
  io.run();
  return outcome;
}

std::size_t to_pipeline(char* data, std::size_t, std::size_t size, void* user) {
  static_cast<bench::HashingPipeline*>(user)->add(data, size);
  return size;
}

// The limit. One easy handle for the whole run keeps its connection, as our client's pool does.
Download limit(CURL* easy, bench::HashingPipeline& pipeline, const std::string& url, long receive_buffer) {
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &to_pipeline);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&pipeline));
  curl_off_t received = 0;
  pipeline.begin(-1);
  CURLcode code = curl_easy_perform(easy);
  auto digest = pipeline.finish();
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
  curl_slist_free_all(headers);
  Download result;
  if (code != CURLE_OK || status != 200 || !digest) {
    result.error = fmt::format("curl: {} (status {})", curl_easy_strerror(code), status);
    return result;
  }
  result.ok = true;
  result.received = static_cast<std::uint64_t>(received);
  result.sha256 = std::move(*digest);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = bench::pairs_from(argc, argv);
  auto server = bench::ServerProcess::start([](tolvenmark::test::FixtureServer& s) {
    auto reply = tolvenmark::test::Reply::ok(tolvenmark::test::Body::pattern(kBodySize));
    reply.chunk_size = 1u << 20;
    s.script("/map.glb", {reply});
  });
  const std::string url = server.url("/map.glb");

  auto client = tolvenmark::net::HttpClient::create({});
  if (!client) bench::give_up("client: " + client.error().text);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  if (!easy) bench::give_up("curl_easy_init failed");
  const auto receive_kib = kib_setting("BENCH_LIMIT_RECEIVE_KIB", kLimitReceiveKib);
  const auto batch_kib = kib_setting("BENCH_LIMIT_BATCH_KIB", kLimitBatchKib);
  bench::HashingPipeline pipeline(batch_kib * 1024);

  const std::string expected = tolvenmark::crypto::sha256_hex(tolvenmark::test::pattern_bytes(0, kBodySize));

  asio::io_context io;
  std::vector<double> our_cpu, limit_cpu;
  auto side = [&](auto run, std::vector<double>& cpu) -> std::optional<double> {
    const double cpu_before = bench::process_cpu_ms();
    std::optional<Download> outcome;
    auto wall = bench::timed([&] {
      outcome = run();
      return outcome->ok && outcome->received == kBodySize && outcome->sha256 == expected;
    });
    if (!wall) {
      std::fprintf(stderr, "download failed: %s (%llu bytes, sha256 %s)\n", outcome->error.c_str(),
                   static_cast<unsigned long long>(outcome->received), outcome->sha256.c_str());
      return std::nullopt;
    }
    cpu.push_back(bench::process_cpu_ms() - cpu_before);
    return wall;
  };
  auto times = bench::alternate(
      pairs, [&] { return side([&] { return ours(io, *client, url); }, our_cpu); },
      [&] {
        return side([&] { return limit(easy, pipeline, url, static_cast<long>(receive_kib * 1024)); }, limit_cpu);
      });

  // The warm-up run of each side is not among the pairs.
  our_cpu.erase(our_cpu.begin());
  limit_cpu.erase(limit_cpu.begin());
  fmt::print("body: {} bytes, sha256 {}\n", kBodySize, expected);
  fmt::print("limit: {} KiB receive buffer, {} KiB batches\n", receive_kib, batch_kib);
  bench::report_cpu(our_cpu, limit_cpu);
  bench::report(times, "ours (HttpClient + SHA-256 on the event loop)", "libcurl receiving, one thread hashing");
  curl_easy_cleanup(easy);
  return 0;
}
