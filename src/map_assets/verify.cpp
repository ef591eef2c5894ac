#include "src/map_assets/verify.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/crypto/sha256.h"
#include "platform/fs/plain_file.h"

namespace tolvenmark::map_assets {
namespace {
// Hash each piece right after reading it, while it is still in the CPU's cache.
constexpr std::size_t kReadPiece = 4 << 20;
// A load's pass: pieces of a ring that the reading thread fills while a helper hashes the pieces
// before. Four of 1 MiB: the ring is the one 4 MiB buffer of the single pass.
constexpr std::size_t kRingPiece = 1 << 20;
constexpr std::size_t kRingPieces = kReadPiece / kRingPiece;

// One buffer a thread, kept: a fresh one would cost a page fault per page on its first fill.
Bytes& thread_buffer() {
  thread_local Bytes buffer(kReadPiece);
  return buffer;
}

// Reads exactly `count` bytes at the file's position; false when the file ends first (replaced meanwhile).
bool read_fully(int fd, std::uint8_t* into, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::read(fd, into, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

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
      ::posix_fadvise(fd, static_cast<off_t>(first * page), static_cast<off_t>((last - first) * page),
                      POSIX_FADV_DONTNEED);
      first = last;
    }
  }

 private:
  explicit PageResidency(std::vector<unsigned char> resident) : resident_(std::move(resident)) {}
  static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  std::vector<unsigned char> resident_;  // one entry a page; bit 0 set when it was cached
};

// How a pass over a file ended: the reads are not yet the verdict, which needs the digest.
enum class PassEnd { read, unreadable, unheld };

// One thread reads, hashes and (when `fill` is given) writes each piece; the background checks take
// this pass, at their thread's low priority, and leave the cache as they found it.
PassEnd single_pass(int fd, std::uint64_t length, crypto::Sha256& hash, tolvenmark::fs::BytesFill* fill,
                 const std::optional<PageResidency>& found) {
  Bytes& buffer = thread_buffer();
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, length - done));
    if (!read_fully(fd, buffer.data(), piece)) return PassEnd::unreadable;
    const std::span<const std::uint8_t> read_now(buffer.data(), piece);
    hash.update(read_now);
    if (fill && !fill->append(read_now)) return PassEnd::unheld;
    if (found) found->drop_new_pages(fd, done, piece);
    done += piece;
  }
  return PassEnd::read;
}

// A load waits for this pass: this thread reads each piece into the ring and writes it into the
// memory file while a helper thread hashes the pieces already read, so the load takes about as
// long as the hashing alone. The digest is of the very bytes written: a slot is read into again
// only once the helper has hashed it. Nothing but this process has the memory file meanwhile.
PassEnd pipelined_pass(int fd, std::uint64_t length, crypto::Sha256& hash, tolvenmark::fs::BytesFill& fill) {
  constexpr std::uint64_t kStopped = std::numeric_limits<std::uint64_t>::max();
  Bytes& ring = thread_buffer();
  const std::uint64_t pieces = (length + kRingPiece - 1) / kRingPiece;
  const auto piece_size = [length](std::uint64_t i) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kRingPiece, length - i * kRingPiece));
  };
  const auto slot = [&ring](std::uint64_t i) { return ring.data() + (i % kRingPieces) * kRingPiece; };
  std::atomic<std::uint64_t> read_count{0};    // pieces in the ring, or kStopped when the reading failed
  std::atomic<std::uint64_t> hashed_count{0};  // pieces hashed, whose slots may be read into again
  std::thread hasher;
  try {
    hasher = std::thread([&] {
      for (std::uint64_t i = 0; i < pieces; ++i) {
        std::uint64_t ready;
        while ((ready = read_count.load(std::memory_order_acquire)) <= i) read_count.wait(ready);
        if (ready == kStopped) return;
        hash.update(std::span<const std::uint8_t>(slot(i), piece_size(i)));
        hashed_count.store(i + 1, std::memory_order_release);
        hashed_count.notify_one();
      }
    });
  } catch (const std::system_error&) {  // no thread to be had: one thread does it all
    return single_pass(fd, length, hash, &fill, std::nullopt);
  }
  PassEnd end = PassEnd::read;
  for (std::uint64_t i = 0; i < pieces && end == PassEnd::read; ++i) {
    std::uint64_t free_up_to;
    while (i >= kRingPieces && (free_up_to = hashed_count.load(std::memory_order_acquire)) <= i - kRingPieces) {
      hashed_count.wait(free_up_to);
    }
    const std::span<const std::uint8_t> piece(slot(i), piece_size(i));
    if (!read_fully(fd, slot(i), piece.size())) {
      end = PassEnd::unreadable;
    } else if (!fill.append(piece)) {
      end = PassEnd::unheld;
    }
    read_count.store(end == PassEnd::read ? i + 1 : kStopped, std::memory_order_release);
    read_count.notify_one();
  }
  hasher.join();
  return end;
}

struct Opened {
  int fd;
  std::optional<PageResidency> found;
};

// The file at `path` opened for a pass, when it is a plain file of the asset's length.
std::optional<Opened> open_candidate(const std::filesystem::path& path, const Asset& asset, CacheUse cache) {
  auto length = plain_file_len(path);
  if (!length || *length != asset.byteLength) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Opened opened{fd, std::nullopt};
  if (cache == CacheUse::leave_as_found) {
    opened.found = PageResidency::of(fd, asset.byteLength);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a whole pass: read ahead further
  }
  return opened;
}

// Whether the pass read exactly the asset: no byte past its length (a file that grew between the
// length test and the read is not the copy that was tested), and its digest.
bool ends_as_asset(int fd, crypto::Sha256& hash, const Asset& asset) {
  char extra;
  if (::read(fd, &extra, 1) != 0) return false;
  return hash.finish_hex() == asset.sha256;
}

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

std::expected<Content, CopyFault> verify_cached_asset(const std::filesystem::path& path, const Asset& asset,
                                                      CacheUse cache) {
  // A copy that could not be held is told apart from a bad one by a second pass, which fills
  // nothing: a load must not go on to download what it already has and cannot hold either.
  const auto unheld = [&] { return is_good_copy(path, asset, cache) ? CopyFault::not_held : CopyFault::not_good; };
  auto opened = open_candidate(path, asset, cache);
  if (!opened) return std::unexpected(CopyFault::not_good);
  FdCloser closer{opened->fd};
  auto filling = tolvenmark::fs::BytesFill::create();
  if (!filling) return std::unexpected(unheld());
  crypto::Sha256 hash;
  // A file of one piece gains nothing from a second thread.
  const bool both_threads = cache == CacheUse::keep && asset.byteLength > kReadPiece;
  const PassEnd end = both_threads ? pipelined_pass(opened->fd, asset.byteLength, hash, *filling)
                                   : single_pass(opened->fd, asset.byteLength, hash, &*filling, opened->found);
  if (end == PassEnd::unheld) return std::unexpected(unheld());
  if (end == PassEnd::unreadable || !ends_as_asset(opened->fd, hash, asset)) {
    return std::unexpected(CopyFault::not_good);
  }
  auto sealed = std::move(*filling).seal();
  if (!sealed) return std::unexpected(CopyFault::not_held);
  return std::move(*sealed);
}

bool is_good_copy(const std::filesystem::path& path, const Asset& asset, CacheUse cache) {
  auto opened = open_candidate(path, asset, cache);
  if (!opened) return false;
  FdCloser closer{opened->fd};
  crypto::Sha256 hash;
  return single_pass(opened->fd, asset.byteLength, hash, nullptr, opened->found) == PassEnd::read &&
         ends_as_asset(opened->fd, hash, asset);
}

}  // namespace tolvenmark::map_assets
