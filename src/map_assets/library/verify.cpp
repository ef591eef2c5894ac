#include "src/map_assets/library/verify.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/crypto/sha256.h"
#include "platform/fs/plain_file.h"

namespace tolvenmark::map_assets {
namespace {
// Hash each piece right after reading it, while it is still in the CPU's cache.
constexpr std::size_t kReadPiece = 4 << 20;

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Which pages of a file were in the page cache before a read, taken from a mapping of the file
// that is never touched (mincore reports the cache of the file behind it without reading it).
class PageResidency {
 public:
  // Nothing when residency cannot be read; the read then leaves the cache alone.
  static std::optional<PageResidency> of(int fd, std::uint64_t length) {
    if (length == 0) return std::nullopt;
    const std::size_t page = page_size();
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    std::vector<unsigned char> resident((length + page - 1) / page);
    const bool known = ::mincore(mapped, length, resident.data()) == 0;
    ::munmap(mapped, length);
    if (!known) return std::nullopt;
    return PageResidency(std::move(resident));
  }

  // Drops from the cache the pages of [offset, offset + count) that were not cached before. A page
  // that the next piece shares is dropped too; that piece then reads it again, which costs one page.
  void drop_new_pages(int fd, std::uint64_t offset, std::uint64_t count) const {
    const std::uint64_t page = page_size();
    std::uint64_t first = offset / page;
    const std::uint64_t end = std::min<std::uint64_t>((offset + count + page - 1) / page, resident_.size());
    while (first < end) {
      if (resident_[first] & 1) {
        ++first;
        continue;
      }
      std::uint64_t last = first;
      while (last < end && !(resident_[last] & 1)) ++last;
      ::posix_fadvise(fd, static_cast<off_t>(first * page), static_cast<off_t>((last - first) * page), POSIX_FADV_DONTNEED);
      first = last;
    }
  }

 private:
  explicit PageResidency(std::vector<unsigned char> resident) : resident_(std::move(resident)) {}
  static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  std::vector<unsigned char> resident_;  // one entry a page; bit 0 set when it was cached
};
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

std::optional<Content> verify_cached_asset(const std::filesystem::path& path, const Asset& asset, CacheUse cache) {
  auto length = plain_file_len(path);
  if (!length || *length != asset.byteLength) return std::nullopt;

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FdCloser closer{fd};
  std::optional<PageResidency> found;
  if (cache == CacheUse::leave_as_found) {
    found = PageResidency::of(fd, asset.byteLength);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a whole pass: read ahead further
  }
  auto filling = tolvenmark::fs::BytesFill::create();
  if (!filling) return std::nullopt;
  // One buffer a thread, kept: a fresh one would cost a page fault per page on its first fill.
  thread_local Bytes piece_buffer(kReadPiece);
  crypto::Sha256 hash;
  std::uint64_t done = 0;
  while (done < asset.byteLength) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, asset.byteLength - done));
    const ssize_t got = ::read(fd, piece_buffer.data(), piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // shorter than its length said: replaced meanwhile
    const std::span<const std::uint8_t> read_now(piece_buffer.data(), static_cast<std::size_t>(got));
    hash.update(read_now);
    if (!filling->append(read_now)) return std::nullopt;
    if (found) found->drop_new_pages(fd, done, read_now.size());
    done += read_now.size();
  }
  // A file that grew between the length test and the read is not the copy that was tested.
  char extra;
  if (::read(fd, &extra, 1) != 0) return std::nullopt;
  if (hash.finish_hex() != asset.sha256) return std::nullopt;
  auto sealed = std::move(*filling).seal();
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

}  // namespace tolvenmark::map_assets
