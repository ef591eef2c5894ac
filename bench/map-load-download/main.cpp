// Compares load_map_asset of the largest release file (53,060,580 bytes) through the download
// road (the loopback fixture server, the simulated shell's command road, the map library's file
// steps) with libcurl driven directly in this same process doing the same work: hash each piece
// in the write callback, write it to a temporary file, flush the file to disk, rename it onto its
// object name and read it back whole. That is the limit of a download that must be verified
// while it streams and stored durably before the page gets its bytes.
// Prints the medians and, last, "ratio: X" (ours / the limit's); the goal is at most 1.10.
//
//   map-load-download [pairs]        (default 9, at least 7)
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "bench/map-load-cached/bench_support.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fixture_server.h"

using namespace tolvenmark;

namespace {

struct Receiving {
  crypto::Sha256 hash;
  int fd = -1;
  std::uint64_t received = 0;
  bool failed = false;
};

std::size_t hash_and_write(char* data, std::size_t, std::size_t size, void* user) {
  auto& state = *static_cast<Receiving*>(user);
  state.hash.update(std::string_view(data, size));
  state.received += size;
  for (std::size_t done = 0; done < size;) {
    ssize_t wrote = ::write(state.fd, data + done, size - done);
    if (wrote <= 0) return 0;
    done += static_cast<std::size_t>(wrote);
  }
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

bool limit(CURL* easy, const std::string& url, const std::filesystem::path& dir, const map_assets::Asset& asset) {
  const auto temp = dir / "limit.part";
  const auto object = dir / "limit.glb";
  std::filesystem::remove(object);
  Receiving state;
  state.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (state.fd < 0) return false;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &hash_and_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&state));
  const bool received = curl_easy_perform(easy) == CURLE_OK;
  const bool synced = ::fsync(state.fd) == 0;
  ::close(state.fd);
  if (!received || !synced || state.received != asset.byteLength || state.hash.finish_hex() != asset.sha256) return false;
  std::error_code ec;
  std::filesystem::rename(temp, object, ec);
  return !ec && read_back(object, asset.byteLength);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = bench::pairs_from(argc, argv);
  constexpr std::uint64_t kSize = 53'060'580;
  const std::string digest = crypto::sha256_hex(test::pattern_bytes(0, kSize));
  const map_assets::Asset asset{"/maps/pearl/" + digest + "/pearl-playable-colored.glb", digest, kSize};

  auto server = test::FixtureServer::start();
  if (!server) bench::give_up(server.error());
  (*server)->script(asset.path, {test::Reply::ok(test::Body::pattern(kSize))});
  (*server)->script("/api/map-region", {test::Reply::ok(test::Body::text(R"({"region":"US"})"))});

  bench::MapLoadBench road((*server)->url(""));
  const auto cached = map_assets::object_path(road.assets->dirs.cache, asset);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  if (!easy) bench::give_up("curl_easy_init failed");
  const std::string url = (*server)->url(asset.path);

  auto times = bench::alternate(
      pairs,
      [&] {
        std::filesystem::remove(cached);  // every run downloads
        return bench::timed([&] { return road.load(asset, std::chrono::seconds(120)); });
      },
      [&] { return bench::timed([&] { return limit(easy, url, road.root.path(), asset); }); });
  bench::report(times, "load_map_asset by download", "libcurl: hash, write, flush, rename, read back");
  curl_easy_cleanup(easy);
  return 0;
}
