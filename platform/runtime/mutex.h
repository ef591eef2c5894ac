// An asynchronous mutual-exclusion lock that may be held across awaits (the library lock of the
// map library). Waiters are served in the order they came. The guard unlocks when it goes.
//
//   auto guard = co_await library_lock.lock();
//   auto copied = co_await tolvenmark::rt::run_blocking([&] { return copy_shipped_maps(...); });
#pragma once

#include <optional>

#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"

namespace tolvenmark::rt {

class AsyncMutexGuard {
 public:
  // Unlocks before the end of the scope.
  void unlock() { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

// Must outlive every task that waits on it and every guard it gave out.
class AsyncMutex {
 public:
  AsyncMutex() : permits_(1) {}

  // Waits its turn; a cancelled wait leaves the line and throws operation_aborted.
  Task<AsyncMutexGuard> lock();
  std::optional<AsyncMutexGuard> try_lock();
  bool locked() const { return permits_.available() == 0; }
  std::size_t waiting() const { return permits_.waiting(); }

 private:
  Semaphore permits_;
};

}  // namespace tolvenmark::rt
