/*
 * Implements TempFile. create draws random names until one can be made exclusively, write and sync
 * go through the descriptor, and persist renames the file onto its target. Each step first asks
 * the I/O hook for a verdict and tells the done hook after it succeeds. release closes the
 * descriptor and, unless the file was persisted, unlinks its current name; the destructor and move
 * assignment both use it.
 */
#include "platform/fs/temp_file.h"

#include "platform/fs/io_hook.h"
#include "platform/fs/random_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tolvenmark::fs {

namespace {

// Each try draws from 62^6 names, so running out of tries means something other than chance.
constexpr int kCreateTries = 64;

std::unexpected<std::string> system_error(std::string_view what, const std::filesystem::path& path, int error) {
  return std::unexpected(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

}  // namespace

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& directory,
                                                      std::string_view prefix, std::string_view suffix) {
  // Starting at EEXIST enters the loop. Only EEXIST, or EINTR mapped to it, keeps the loop going,
  // so any other open error ends the tries at once.
  int error = EEXIST;
  for (int attempt = 0; attempt < kCreateTries && error == EEXIST; ++attempt) {
    std::filesystem::path candidate = directory / fmt::format("{}{}{}", prefix, random_alnum(), suffix);
    // A refusal from the hook ends creation at once; no other name is tried.
    if (const int refused = io_hook_verdict(IoStep::create, candidate)) {
      return system_error("cannot create a temporary file in", directory, refused);
    }
    // O_EXCL makes open fail with EEXIST on any existing name, links included, so a name taken in
    // between is never reused.
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      io_step_done(IoStep::create, candidate);
      return TempFile(fd, std::move(candidate));
    }
    error = errno;
    if (error == EINTR) error = EEXIST;
  }
  return system_error("cannot create a temporary file in", directory, error);
}

TempFile::~TempFile() { release(); }

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, {})),
      persisted_(std::exchange(other.persisted_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    persisted_ = std::exchange(other.persisted_, false);
  }
  return *this;
}

void TempFile::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // After persist, path_ names the target, so it must not be unlinked.
  if (!persisted_ && !path_.empty()) ::unlink(path_.c_str());
  fd_ = -1;
  path_.clear();
  persisted_ = false;
}

std::expected<void, std::string> TempFile::write_raw(const void* data, std::size_t size) {
  const auto* next = static_cast<const char*>(data);
  // An empty write neither asks the hook nor tells the done hook.
  if (const int refused = size > 0 ? io_hook_verdict(IoStep::write, path_) : 0) {
    return system_error("cannot write", path_, refused);
  }
  const bool any = size > 0;
  while (size > 0) {
    const ssize_t written = ::write(fd_, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_error("cannot write", path_, errno);
    }
    // Short writes are resumed: if 10 of 100 bytes are written, the next call gets the remaining
    // 90.
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  if (any) io_step_done(IoStep::write, path_);
  return {};
}

std::expected<void, std::string> TempFile::write(std::span<const std::uint8_t> bytes) {
  return write_raw(bytes.data(), bytes.size());
}
std::expected<void, std::string> TempFile::write(std::span<const std::byte> bytes) {
  return write_raw(bytes.data(), bytes.size());
}
std::expected<void, std::string> TempFile::write(std::string_view bytes) {
  return write_raw(bytes.data(), bytes.size());
}

std::expected<void, std::string> TempFile::sync() {
  if (const int refused = io_hook_verdict(IoStep::flush, path_)) {
    return system_error("cannot flush to disk", path_, refused);
  }
  if (::fsync(fd_) != 0) return system_error("cannot flush to disk", path_, errno);
  io_step_done(IoStep::flush, path_);
  return {};
}

void TempFile::start_write_back() {
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::expected<void, std::string> TempFile::persist(const std::filesystem::path& target) {
  if (persisted_)
    return std::unexpected(fmt::format("failed to persist temporary file: {} is no longer temporary", path_.string()));
  // A hook refusal is reported like a failed rename, with the refusal as the error number; the
  // file keeps its temporary name.
  const int refused = io_hook_verdict(IoStep::rename, path_);
  if (refused || ::rename(path_.c_str(), target.c_str()) != 0) {
    const int error = refused ? refused : errno;
    return std::unexpected(fmt::format("failed to persist temporary file: {} to {}: {}", path_.string(),
                                       target.string(), std::strerror(error)));
  }
  // From here on path_ is the target, so the done hook and a later release both see the new name.
  path_ = target;
  persisted_ = true;
  io_step_done(IoStep::rename, path_);
  return {};
}

}  // namespace tolvenmark::fs
