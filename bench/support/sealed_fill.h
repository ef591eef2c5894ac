// The ways a program can hand a page bytes that it has checked and that nobody can change afterwards:
// read the file once, hash every byte once, and copy the bytes once into a memory file that is then
// sealed. `bench/sealed-fill` weighs them against one another; the cached-load limit takes the best
// (bench/README.md). Each way returns the sealed memory file's descriptor, or -1 when the reads, the
// writes or the digest failed. Buffers are made once and kept, as a program that loads maps again and
// again would keep them, so that no run pays for first touches of fresh memory.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto/sha256.h"

namespace tolvenmark::bench {

class SealedFill {
 public:
  // One piece of a pass; the two-thread ways use a ring of `kRingPieces` of them.
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr std::size_t kRingPieces = 4;

  SealedFill() : ring_(kPiece * kRingPieces) { std::memset(ring_.data(), 0, ring_.size()); }

  // One thread: read a piece, hash it while it is in the CPU's cache, write it into the memory file.
  int one_thread(const std::string& file, std::uint64_t length, std::string_view digest) {
    Pass pass(file);
    if (!pass.ok()) return -1;
    crypto::Sha256 hash;
    for (std::uint64_t done = 0; done < length;) {
      const std::size_t n = piece_at(done, length);
      if (!read_fully(pass.in, ring_.data(), n)) return -1;
      hash.update(std::span<const std::uint8_t>(ring_.data(), n));
      if (!write_fully(pass.out, ring_.data(), n)) return -1;
      done += n;
    }
    return pass.seal_if(hash.finish_hex() == digest);
  }

  // Two threads: this one reads each piece into a ring and writes it into the memory file, a second
  // hashes the pieces already read; a slot is read into again only once it was hashed.
  int two_threads(const std::string& file, std::uint64_t length, std::string_view digest) {
    Pass pass(file);
    if (!pass.ok()) return -1;
    const std::uint64_t pieces = (length + kPiece - 1) / kPiece;
    std::atomic<std::uint64_t> read_count{0}, hashed_count{0};
    std::atomic<bool> failed{false};
    crypto::Sha256 hash;
    std::thread hasher([&] {
      for (std::uint64_t i = 0; i < pieces; ++i) {
        std::uint64_t ready;
        while ((ready = read_count.load(std::memory_order_acquire)) <= i && !failed.load()) read_count.wait(ready);
        if (failed.load()) return;
        hash.update(std::span<const std::uint8_t>(slot(i), piece_at(i * kPiece, length)));
        hashed_count.store(i + 1, std::memory_order_release);
        hashed_count.notify_one();
      }
    });
    for (std::uint64_t i = 0; i < pieces; ++i) {
      std::uint64_t freed;
      while (i >= kRingPieces && (freed = hashed_count.load(std::memory_order_acquire)) <= i - kRingPieces) {
        hashed_count.wait(freed);
      }
      const std::size_t n = piece_at(i * kPiece, length);
      if (!read_fully(pass.in, slot(i), n) || !write_fully(pass.out, slot(i), n)) {
        failed.store(true);
        read_count.notify_one();
        break;
      }
      read_count.store(i + 1, std::memory_order_release);
      read_count.notify_one();
    }
    hasher.join();
    return pass.seal_if(!failed.load() && hash.finish_hex() == digest);
  }

  // The kernel copies the file into the memory file (no pass through a buffer of ours); the bytes
  // are then hashed from a read-only mapping of the memory file, its page tables made in one call.
  int kernel_copy(const std::string& file, std::uint64_t length, std::string_view digest) {
    Pass pass(file);
    if (!pass.ok()) return -1;
    for (std::uint64_t done = 0; done < length;) {
      const ssize_t sent = ::sendfile(pass.out, pass.in, nullptr, length - done);
      if (sent <= 0) return -1;
      done += static_cast<std::uint64_t>(sent);
    }
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, pass.out, 0);
    if (mapped == MAP_FAILED) return -1;
#ifdef MADV_POPULATE_READ
    ::madvise(mapped, length, MADV_POPULATE_READ);
#endif
    crypto::Sha256 hash;
    hash.update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped), length));
    ::munmap(mapped, length);
    return pass.seal_if(hash.finish_hex() == digest);
  }

  // The memory file sized first and mapped writable; each piece is read straight into the mapping
  // and hashed there (no buffer of ours, but a first touch of every page of the mapping).
  int into_mapping(const std::string& file, std::uint64_t length, std::string_view digest) {
    Pass pass(file);
    if (!pass.ok() || ::ftruncate(pass.out, static_cast<off_t>(length)) != 0) return -1;
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, pass.out, 0);
    if (mapped == MAP_FAILED) return -1;
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    crypto::Sha256 hash;
    bool good = true;
    for (std::uint64_t done = 0; done < length && good;) {
      const std::size_t n = piece_at(done, length);
      good = read_fully(pass.in, bytes + done, n);
      if (good) hash.update(std::span<const std::uint8_t>(bytes + done, n));
      done += n;
    }
    ::munmap(mapped, length);
    return pass.seal_if(good && hash.finish_hex() == digest);
  }

 private:
  // The opened file and a fresh memory file; closes whatever is not handed out.
  struct Pass {
    explicit Pass(const std::string& file)
        : in(::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
          out(::memfd_create("bench-sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {}
    ~Pass() {
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
    }
    bool ok() const { return in >= 0 && out >= 0; }
    int seal_if(bool good) {
      if (!good || ::fcntl(out, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return -1;
      return std::exchange(out, -1);
    }
    int in, out;
  };

  static std::size_t piece_at(std::uint64_t done, std::uint64_t length) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done));
  }
  std::uint8_t* slot(std::uint64_t i) { return ring_.data() + (i % kRingPieces) * kPiece; }

  static bool read_fully(int fd, std::uint8_t* into, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, into, n);
      if (got <= 0) return false;
      into += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_fully(int fd, const std::uint8_t* from, std::size_t n) {
    while (n > 0) {
      const ssize_t wrote = ::write(fd, from, n);
      if (wrote <= 0) return false;
      from += wrote;
      n -= static_cast<std::size_t>(wrote);
    }
    return true;
  }

  std::vector<std::uint8_t> ring_;
};

}  // namespace tolvenmark::bench
