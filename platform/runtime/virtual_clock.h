// Virtual time for tests: a clock whose readings (wall and monotonic, moved together) change only
// when the test advances it, and whose timers fire during that advance. A runtime built with it
// runs every sleep and deadline on it, so a 30-second watchdog takes microseconds.
//
//   tolvenmark::rt::VirtualClock clock;
//   tolvenmark::rt::Runtime runtime({.clock = &clock});
//   auto task = runtime.spawn(watchdog());   // sleeps 30 s
//   clock.wait_for_timers(1);                // the task is now asleep
//   clock.advance(std::chrono::seconds(30)); // the sleep completes; the task runs on
//
// advance() must be called from a thread that is not one of the runtime's workers (the test's own
// thread, or the simulated shell's loop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/clock/clock.h"
#include "platform/runtime/task.h"

namespace tolvenmark::rt {

using SteadyTime = tolvenmark::clock::SteadyTime;
using SteadyDuration = tolvenmark::clock::SteadyDuration;
using WallTime = tolvenmark::clock::WallTime;

class VirtualClock final : public tolvenmark::clock::Clock {
 public:
  explicit VirtualClock(WallTime wall = WallTime{std::chrono::milliseconds(1'700'000'000'000)},
                        SteadyTime steady = SteadyTime{});
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  std::uint64_t now_unix_ms() const override;
  SteadyTime now_steady() const override;

  // Moves time forward by `by`, firing every timer that falls due on the way in deadline order
  // (equal deadlines in the order they were set). Time stands at each deadline while its task runs
  // on to its next await point, so a timer set by that task is fired in the same advance when it
  // falls due by the end. A negative amount fires what is already due and moves nothing.
  void advance(SteadyDuration by);

  // Blocks (in real time) until at least `count` timers wait, or `real_limit` has passed; tells
  // whether they do. Lets a test know that the tasks it spawned have gone to sleep.
  bool wait_for_timers(std::size_t count,
                       std::chrono::milliseconds real_limit = std::chrono::milliseconds(5000)) const;
  std::size_t pending_timers() const;

  // The timer behind rt::sleep_until under this clock; tasks call rt::sleep / rt::sleep_until.
  Task<void> sleep_until(SteadyTime deadline);

  // Drops, without firing, every timer whose task runs on `context` (the runtime's shutdown).
  void drop_timers_of(const void* context);

 private:
  struct Timer;
  using Key = std::pair<SteadyTime, std::uint64_t>;

  mutable std::mutex mutex_;
  mutable std::condition_variable timers_changed_;
  WallTime wall_;
  SteadyTime steady_;
  std::uint64_t next_sequence_ = 0;
  std::map<Key, std::shared_ptr<Timer>> timers_;
};

}  // namespace tolvenmark::rt
