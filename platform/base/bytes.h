// Bytes: the byte buffer of file contents, downloads and raw page answers.
//
// Map files are up to 53 MB. Backing such a buffer with ordinary heap memory costs one page
// fault per 4 KiB page on first touch, which on virtual machines dominates the whole load
// (about 150 ms for 53 MB, against 35 ms to hash it). Buffers of 2 MiB and more are therefore
// mapped on their own, aligned to 2 MiB and marked for transparent huge pages, which cuts the
// faults by a factor of 512. Smaller buffers come from the ordinary heap.
//
// Sizing a buffer (Bytes(n), resize) leaves the new bytes unwritten rather than zeroing them:
// every such buffer is sized to be filled by a read, and zeroing 53 MB first is a whole extra
// pass over memory. Fresh large buffers read as zeros anyway; small ones hold whatever was there.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tolvenmark {

namespace detail {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kPage = 4096;

inline std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

inline void* map_large_buffer(std::size_t bytes) {
  const std::size_t length = round_up(bytes, kPage);
  const std::size_t reserved = length + kHugePage;
  void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto begin = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = round_up(begin, kHugePage);
  // Give back the slack before and after the aligned span.
  if (aligned > begin) ::munmap(raw, aligned - begin);
  std::size_t tail = (begin + reserved) - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

inline void unmap_large_buffer(void* p, std::size_t bytes) { ::munmap(p, round_up(bytes, kPage)); }

}  // namespace detail

template <typename T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() noexcept = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= detail::kHugePage) return static_cast<T*>(detail::map_large_buffer(bytes));
    return std::allocator<T>{}.allocate(n);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= detail::kHugePage) {
      detail::unmap_large_buffer(p, bytes);
    } else {
      std::allocator<T>{}.deallocate(p, n);
    }
  }

  // Default-initialisation: leaves a byte unwritten where value-initialisation would zero it.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept { return true; }
};

using Bytes = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

}  // namespace tolvenmark
