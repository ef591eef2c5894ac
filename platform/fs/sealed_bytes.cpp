/*
 * Fills an anonymous memory file by positioned writes, then seals it and hands the descriptor to a
 * SealedBytes. BytesFill owns the descriptor and the running size while filling. seal() adds every
 * seal and moves both into a SealedBytes, leaving the BytesFill empty. SealedBytes maps the file
 * read-only on the first view(), and its destructor and move assignment share release to unmap and
 * close.
 */
#include "platform/fs/sealed_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tolvenmark::fs {
namespace {

// is_sealed demands all four of these. A file without F_SEAL_SEAL could still have seals added, so
// it does not count as sealed.
constexpr int kAllSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Reads errno when called, so it has to run before any other call can change errno.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

SealedBytes::~SealedBytes() { release(); }

SealedBytes::SealedBytes(SealedBytes&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SealedBytes& SealedBytes::operator=(SealedBytes&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SealedBytes::release() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
}

std::span<const std::uint8_t> SealedBytes::view() const {
  // An empty file is never mapped, since mmap rejects a zero length; the span is then {nullptr,
  // 0}.
  if (!data_ && size_ > 0) {
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    // Mapping a sealed file of this process fails only when the address space is exhausted.
    if (mapped == MAP_FAILED) std::abort();
    // The page tables at once, in one call: a fault per page on the first pass costs far more.
#ifdef MADV_POPULATE_READ
    ::madvise(mapped, size_, MADV_POPULATE_READ);
#endif
    data_ = static_cast<const std::uint8_t*>(mapped);
  }
  return {data_, size_};
}

std::expected<SealedBytes, std::string> SealedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  auto filling = BytesFill::create();
  if (!filling) return std::unexpected(std::move(filling.error()));
  if (auto appended = filling->append(bytes); !appended) return std::unexpected(std::move(appended.error()));
  return std::move(*filling).seal();
}

bool SealedBytes::is_sealed(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // A failing fcntl returns a negative value, which counts as not sealed.
  return seals >= 0 && (seals & kAllSeals) == kAllSeals;
}

bool operator==(const SealedBytes& a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  auto view = a.view();
  return std::equal(b.begin(), b.end(), view.begin());
}

std::expected<BytesFill, std::string> BytesFill::create() {
  const int fd = ::memfd_create("tolvenmark-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(failure("memory file"));
  return BytesFill(fd);
}

BytesFill::~BytesFill() {
  if (fd_ >= 0) ::close(fd_);
}

BytesFill::BytesFill(BytesFill&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

BytesFill& BytesFill::operator=(BytesFill&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::expected<void, std::string> BytesFill::append(std::span<const std::uint8_t> piece) {
  while (!piece.empty()) {
    // Uses pwrite at size_ so the position never depends on the descriptor's offset. A short write
    // resumes where it stopped.
    const ssize_t written = ::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(size_));
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes would loop forever, so it ends the fill as a failure too.
    if (written <= 0) return std::unexpected(failure("memory file write"));
    size_ += static_cast<std::size_t>(written);
    piece = piece.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<SealedBytes, std::string> BytesFill::seal() && {
  if (::fcntl(fd_, F_ADD_SEALS, kAllSeals) != 0) return std::unexpected(failure("memory file seals"));
  // The BytesFill gives up its descriptor here, so its destructor will not close the sealed file.
  return SealedBytes(std::exchange(fd_, -1), std::exchange(size_, 0));
}

}  // namespace tolvenmark::fs
