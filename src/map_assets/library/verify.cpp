#include "src/map_assets/library/verify.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "platform/crypto/sha256.h"
#include "platform/fs/plain_file.h"

namespace tolvenmark::map_assets {
namespace {
// Hash each piece right after reading it, while it is still in the CPU's cache.
constexpr std::size_t kReadPiece = 4 << 20;
}  // namespace

std::optional<std::uint64_t> plain_file_len(const std::filesystem::path& path) {
  return tolvenmark::fs::plain_file_len(path);
}

std::uint64_t sum_object_files(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!is_object_file_name(path.filename().native())) continue;
    if (auto length = plain_file_len(path)) total += *length;
  }
  return total;
}

std::optional<Bytes> verify_cached_asset(const std::filesystem::path& path, const Asset& asset) {
  auto length = plain_file_len(path);
  if (!length || *length != asset.byteLength) return std::nullopt;

  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes content(asset.byteLength);
  crypto::Sha256 hash;
  std::size_t done = 0;
  while (done < content.size()) {
    std::size_t piece = std::min(kReadPiece, content.size() - done);
    in.read(reinterpret_cast<char*>(content.data() + done), static_cast<std::streamsize>(piece));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) return std::nullopt;  // shorter than its length said: replaced meanwhile
    hash.update(std::span<const std::uint8_t>(content.data() + done, got));
    done += got;
  }
  // A file that grew between the length test and the read is not the copy that was tested.
  char extra;
  if (in.read(&extra, 1); in.gcount() != 0) return std::nullopt;
  if (hash.finish_hex() != asset.sha256) return std::nullopt;
  return content;
}

}  // namespace tolvenmark::map_assets
