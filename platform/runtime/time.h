// Waiting in time. Every wait of a task goes through the clock of the runtime it runs on: the
// system clock with Asio timers, or a VirtualClock in tests. Cancelling the waiting task ends a
// sleep at once (operation_aborted, like any Asio operation).
//
//   co_await tolvenmark::rt::sleep(std::chrono::seconds(30));
//   auto deadline = co_await tolvenmark::rt::steady_now() + std::chrono::seconds(2);
#pragma once

#include "platform/runtime/task.h"
#include "platform/runtime/virtual_clock.h"

namespace tolvenmark::rt {

Task<void> sleep(SteadyDuration duration);
Task<void> sleep_until(SteadyTime deadline);

// The monotonic reading of the current runtime's clock.
Task<SteadyTime> steady_now();
// The wall reading of the current runtime's clock, whole Unix milliseconds.
Task<std::uint64_t> now_unix_ms();

}  // namespace tolvenmark::rt
