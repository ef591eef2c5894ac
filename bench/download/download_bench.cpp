// The largest map file's download through our HTTP client, hashed with SHA-256 as it streams in,
// against `curl -s -o /dev/null` of the same URL from the same loopback server. Runs alternate so
// that both see the same machine state; the last line is "ratio: X", our median over curl's.
//
//   download_bench [runs]        (default 9 runs of each)
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/net/http_client.h"
#include "tests/support/fixture_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::uint64_t kBodySize = 53'060'580;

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

Millis time_ours(asio::io_context& io, const tolvenmark::net::HttpClient& client, const std::string& url,
                 Download& outcome) {
  const auto start = Clock::now();
  asio::co_spawn(io, download(client, url), [&](std::exception_ptr, Download d) { outcome = std::move(d); });
  io.restart();
  io.run();
  return Clock::now() - start;
}

Millis time_curl(const std::string& url, int& status) {
  std::string program = "curl";
  std::string silent = "-s";
  std::string output = "-o";
  std::string sink = "/dev/null";
  std::string target = url;
  char* argv[] = {program.data(), silent.data(), output.data(), sink.data(), target.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
    status = -1;
    return Millis(0);
  }
  waitpid(pid, &status, 0);
  return Clock::now() - start;
}

double median(std::vector<Millis> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  return n % 2 ? times[n / 2].count() : (times[n / 2 - 1].count() + times[n / 2].count()) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

  auto server = tolvenmark::test::FixtureServer::start(tolvenmark::test::Tls::off);
  if (!server) {
    fmt::print(stderr, "fixture server: {}\n", server.error());
    return 1;
  }
  auto reply = tolvenmark::test::Reply::ok(tolvenmark::test::Body::pattern(kBodySize));
  reply.chunk_size = 1u << 20;
  (*server)->script("/map.glb", {reply});
  const std::string url = (*server)->url("/map.glb");

  auto client = tolvenmark::net::HttpClient::create({});
  if (!client) {
    fmt::print(stderr, "client: {}\n", client.error().text);
    return 1;
  }

  tolvenmark::crypto::Sha256 expected_hash;
  for (std::uint64_t offset = 0; offset < kBodySize; offset += 1u << 20) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1u << 20, kBodySize - offset));
    expected_hash.update(tolvenmark::test::pattern_bytes(offset, n));
  }
  const std::string expected = expected_hash.finish_hex();

  asio::io_context io;
  std::vector<Millis> ours, curls;
  // One unmeasured round of each warms the caches, the connection pool and curl's binary.
  for (int round = -1; round < runs; ++round) {
    Download outcome;
    Millis our_time = time_ours(io, *client, url, outcome);
    if (!outcome.ok || outcome.received != kBodySize || outcome.sha256 != expected) {
      fmt::print(stderr, "our download failed: {} ({} bytes, sha256 {})\n", outcome.error, outcome.received,
                 outcome.sha256);
      return 1;
    }
    int status = 0;
    Millis curl_time = time_curl(url, status);
    if (status != 0) {
      fmt::print(stderr, "curl failed with status {}\n", status);
      return 1;
    }
    if (round < 0) continue;
    ours.push_back(our_time);
    curls.push_back(curl_time);
  }

  const double our_median = median(ours);
  const double curl_median = median(curls);
  fmt::print("body: {} bytes, sha256 {}\n", kBodySize, expected);
  fmt::print("ours (download + SHA-256): median {:.1f} ms over {} runs\n", our_median, runs);
  fmt::print("curl -s -o /dev/null:      median {:.1f} ms over {} runs\n", curl_median, runs);
  fmt::print("ratio: {:.3f}\n", our_median / curl_median);
  return 0;
}
