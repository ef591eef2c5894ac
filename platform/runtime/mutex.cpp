/*
 * Both ways of locking take the single permit of a one-permit semaphore and wrap it in a guard.
 */
#include "platform/runtime/mutex.h"

namespace tolvenmark::rt {

Task<AsyncMutexGuard> AsyncMutex::lock() { co_return AsyncMutexGuard(co_await permits_.acquire()); }

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  auto permit = permits_.try_acquire();
  if (!permit) return std::nullopt;
  return AsyncMutexGuard(std::move(*permit));
}

}  // namespace tolvenmark::rt
