/*
 * Wall and monotonic readings come from two implementations of Clock. SystemClock reads the real
 * clocks through one process-wide instance. ManualClock returns stored values that only its
 * setters and advance change, kept under one mutex so any thread may read them. Both turn a wall
 * time into milliseconds through unix_ms_from.
 */
#include "platform/clock/clock.h"

namespace tolvenmark::clock {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_unix_ms() const override { return unix_ms_from(std::chrono::system_clock::now()); }
  SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

// A function-local static, so it is built on first use, once even when threads race, and never
// replaced.
Clock& system_clock() {
  static SystemClock instance;
  return instance;
}

std::uint64_t now_unix_ms() { return system_clock().now_unix_ms(); }

std::uint64_t unix_ms_from(WallTime wall) {
  // A clock set before 1970 reads as 0 rather than wrapping round to a date far in the future.
  const auto since_epoch = wall.time_since_epoch();
  if (since_epoch < WallTime::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

ManualClock::ManualClock(WallTime wall, SteadyTime steady) : wall_(wall), steady_(steady) {}

// Goes through now_wall so the wall reading is taken under the lock.
std::uint64_t ManualClock::now_unix_ms() const { return unix_ms_from(now_wall()); }

SteadyTime ManualClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

WallTime ManualClock::now_wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::set_unix_ms(std::uint64_t unix_ms) {
  set_wall(WallTime{std::chrono::milliseconds(unix_ms)});
}

void ManualClock::set_steady(SteadyTime steady) {
  std::lock_guard lock(mutex_);
  steady_ = steady;
}

void ManualClock::advance(SteadyDuration by) {
  if (by <= SteadyDuration::zero()) return;
  std::lock_guard lock(mutex_);
  steady_ += by;
  wall_ += std::chrono::duration_cast<WallTime::duration>(by);
}

}  // namespace tolvenmark::clock
