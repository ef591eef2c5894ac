/*
 * Waiting side of the one-shot channel: settle wakes parked receivers after the lock is released,
 * and the deadline wait races readiness against a sleep.
 */
#include "platform/runtime/oneshot.h"

#include "platform/runtime/detail/park.h"
#include "platform/runtime/race.h"
#include "platform/runtime/time.h"

namespace tolvenmark::rt::detail {

void OneshotCore::settle(std::unique_lock<std::mutex>& lock) {
  ready = true;
  ParkedList waiting = take_all(receivers);
  lock.unlock();
  wake_all(std::move(waiting));
}

Task<void> OneshotCore::until_ready() {
  co_await park(mutex, receivers, [this] { return ready; });
}

Task<void> OneshotCore::until_ready_or(SteadyTime deadline) {
  {
    std::lock_guard lock(mutex);
    // Already ready: no race and no timer are started.
    if (ready) co_return;
  }
  co_await race_erased(until_ready(), sleep_until(deadline));
}

}  // namespace tolvenmark::rt::detail
