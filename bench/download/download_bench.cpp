// Compares the largest map file's download (53,060,580 bytes) through our HTTP client, hashed with
// SHA-256 as it streams in on an event loop, with libcurl driven directly in this same process,
// hashing each piece inside its write callback. That is the limit: the same library, the same
// receive buffer and the same loopback server, with no hand-over at all between the thread that
// receives and the code that hashes. Our client pays for that hand-over (a copy into the inbox,
// the wake-ups of the awaiting task); the CPU times below show what it costs per download.
// Prints the medians and, last, "ratio: X" (our median wall time over the limit's; goal ≤ 1.05).
//
//   download_bench [pairs]        (default 9, at least 7)
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/paired_runs.h"
#include "platform/crypto/sha256.h"
#include "platform/net/http_client.h"
#include "tests/support/fixture_server.h"

namespace {

namespace bench = tolvenmark::bench;

constexpr std::uint64_t kBodySize = 53'060'580;
// The receive buffer our client gives curl; the limit uses the same.
constexpr long kReceiveBuffer = 64 * 1024;

struct Download {
  bool ok = false;
  std::uint64_t received = 0;
  std::string sha256;
  std::string error;
};

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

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

struct Hashing {
  tolvenmark::crypto::Sha256 hash;
  std::uint64_t received = 0;
};

std::size_t hash_piece(char* data, std::size_t, std::size_t size, void* user) {
  auto& state = *static_cast<Hashing*>(user);
  state.hash.update(std::string_view(data, size));
  state.received += size;
  return size;
}

// The limit. One easy handle for the whole run keeps its connection, as our client's pool does.
Download limit(CURL* easy, const std::string& url) {
  Hashing state;
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &hash_piece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&state));
  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  Download result;
  if (code != CURLE_OK || status != 200) {
    result.error = fmt::format("curl: {} (status {})", curl_easy_strerror(code), status);
    return result;
  }
  result.ok = true;
  result.received = state.received;
  result.sha256 = state.hash.finish_hex();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = bench::pairs_from(argc, argv);

  auto server = tolvenmark::test::FixtureServer::start(tolvenmark::test::Tls::off);
  if (!server) bench::give_up("fixture server: " + server.error());
  auto reply = tolvenmark::test::Reply::ok(tolvenmark::test::Body::pattern(kBodySize));
  reply.chunk_size = 1u << 20;
  (*server)->script("/map.glb", {reply});
  const std::string url = (*server)->url("/map.glb");

  auto client = tolvenmark::net::HttpClient::create({});
  if (!client) bench::give_up("client: " + client.error().text);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  if (!easy) bench::give_up("curl_easy_init failed");

  tolvenmark::crypto::Sha256 expected_hash;
  for (std::uint64_t offset = 0; offset < kBodySize; offset += 1u << 20) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1u << 20, kBodySize - offset));
    expected_hash.update(tolvenmark::test::pattern_bytes(offset, n));
  }
  const std::string expected = expected_hash.finish_hex();

  asio::io_context io;
  std::vector<double> our_cpu, limit_cpu;
  auto side = [&](auto run, std::vector<double>& cpu) -> std::optional<double> {
    const double cpu_before = cpu_ms();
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
    cpu.push_back(cpu_ms() - cpu_before);
    return wall;
  };
  auto times = bench::alternate(
      pairs, [&] { return side([&] { return ours(io, *client, url); }, our_cpu); },
      [&] { return side([&] { return limit(easy, url); }, limit_cpu); });

  fmt::print("body: {} bytes, sha256 {}\n", kBodySize, expected);
  // The process's CPU time includes the fixture server's, which is the same for both sides.
  fmt::print("process CPU per download: ours median {:.1f} ms, the limit's {:.1f} ms (hand-over {:.1f} ms)\n",
             bench::median(our_cpu), bench::median(limit_cpu), bench::median(our_cpu) - bench::median(limit_cpu));
  bench::report(times, "ours (HttpClient + SHA-256 on the event loop)", "libcurl hashing in its write callback");
  curl_easy_cleanup(easy);
  return 0;
}
