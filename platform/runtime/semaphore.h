// Counting semaphore for tasks, first come first served, with RAII permits. The repair gate of
// the map library is a Semaphore(1) that is only ever tried.
//
//   tolvenmark::rt::Semaphore gate(1);
//   auto permit = gate.try_acquire();
//   if (!permit) co_return busy();
//   auto held = co_await other.acquire();   // waits its turn
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/runtime/detail/parked.h"
#include "platform/runtime/task.h"

namespace tolvenmark::rt {

class Semaphore;

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  // Gives the permit back before the end of the scope.
  void release();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* owner) : owner_(owner) {}
  Semaphore* owner_;
};

// Must outlive every task that waits on it and every permit it gave out.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody waits for one; never waits.
  std::optional<SemaphorePermit> try_acquire();

  // Waits in line for a permit. A cancelled wait leaves the line and throws operation_aborted.
  Task<SemaphorePermit> acquire();

  std::size_t available() const;
  // How many tasks wait in line.
  std::size_t waiting() const;

 private:
  friend class SemaphorePermit;
  void give_back();

  mutable std::mutex mutex_;
  detail::ParkedList waiting_;
  std::size_t available_;
};

}  // namespace tolvenmark::rt
