// Bytes held in a memory file that is sealed once filled: from then on nobody, this process
// included, can write, shrink or grow it. A raw answer travels to a page as this file's descriptor,
// which the page's process maps, so the page sees exactly the bytes that were checked while the
// file was filled, whatever later happens to the file they were read from. (A private mapping of
// that file itself would not do: a page not yet copied on write still shows what another writer
// puts into the file, and a writer that shrinks it makes the reader fault.)
//
//   auto filling = TM_TRY(fs::BytesFill::create());
//   ... for each piece: hash it, then TM_TRY_VOID(filling.append(piece)) ...
//   fs::SealedBytes bytes = TM_TRY(std::move(filling).seal());
//   send(bytes.descriptor());   // or read them: bytes.view()
//
// The file is filled by writes from the caller's buffer, never through a writable mapping: on the
// virtual machines this runs on, first touches of a fresh shared mapping cost a fault per 4 KiB
// page, ten times the writes' cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tolvenmark::fs {

class SealedBytes {
 public:
  SealedBytes() = default;  // no bytes, no file
  ~SealedBytes();
  SealedBytes(SealedBytes&& other) noexcept;
  SealedBytes& operator=(SealedBytes&& other) noexcept;
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;

  // A sealed copy of `bytes`, for answers that were not read from a file.
  static std::expected<SealedBytes, std::string> copy_of(std::span<const std::uint8_t> bytes);

  // The memory file (-1 for a default-made value); it stays open as long as this value lives.
  int descriptor() const { return fd_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes, through a read-only mapping made on the first call (not from two threads at once).
  std::span<const std::uint8_t> view() const;

  // Whether the file behind `fd` is a memory file whose seals forbid any change of its content or
  // size, and any further change of its seals.
  static bool is_sealed(int fd);

  friend bool operator==(const SealedBytes& a, std::span<const std::uint8_t> b);
  friend bool operator==(const SealedBytes& a, const std::vector<std::uint8_t>& b) {
    return a == std::span<const std::uint8_t>(b);
  }

 private:
  friend class BytesFill;
  SealedBytes(int fd, std::size_t size) : fd_(fd), size_(size) {}
  void release();

  int fd_ = -1;
  mutable const std::uint8_t* data_ = nullptr;  // a read-only shared mapping of the whole file, once made
  std::size_t size_ = 0;
};

// A memory file being filled; only this process holds it until it is sealed.
class BytesFill {
 public:
  static std::expected<BytesFill, std::string> create();
  ~BytesFill();
  BytesFill(BytesFill&& other) noexcept;
  BytesFill& operator=(BytesFill&& other) noexcept;
  BytesFill(const BytesFill&) = delete;
  BytesFill& operator=(const BytesFill&) = delete;

  // Writes the piece at the end of what was written so far.
  std::expected<void, std::string> append(std::span<const std::uint8_t> piece);
  std::size_t size() const { return size_; }

  // Seals the file against writes, shrinking, growing and new seals.
  std::expected<SealedBytes, std::string> seal() &&;

 private:
  explicit BytesFill(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace tolvenmark::fs
