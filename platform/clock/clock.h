// Wall time and monotonic time behind one small interface, so that a test (or the runtime's virtual
// time) controls both readings together. Every implementation is safe to read from any thread.
//
//   tolvenmark::clock::Clock& clock = tolvenmark::clock::system_clock();
//   std::uint64_t at = clock.now_unix_ms();
//   auto deadline = clock.now_steady() + std::chrono::seconds(30);
//
//   tolvenmark::clock::ManualClock manual;              // in a test
//   manual.advance(std::chrono::milliseconds(1500));   // moves both readings
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tolvenmark::clock {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;

  // Whole milliseconds since 1970-01-01 UTC, truncated; 0 when the clock reads earlier than 1970.
  virtual std::uint64_t now_unix_ms() const = 0;

  // A reading that never goes back; only differences between two readings mean anything.
  virtual SteadyTime now_steady() const = 0;
};

// The process's real clocks. The instance lives for the whole process.
Clock& system_clock();

// system_clock().now_unix_ms(), for code that has no clock handed to it.
std::uint64_t now_unix_ms();

// The conversion behind now_unix_ms: truncates to whole milliseconds, 0 before 1970.
std::uint64_t unix_ms_from(WallTime wall);

// A clock whose readings change only when a test sets or advances them.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime{}, SteadyTime steady = SteadyTime{});

  std::uint64_t now_unix_ms() const override;
  SteadyTime now_steady() const override;

  WallTime now_wall() const;
  void set_wall(WallTime wall);
  void set_unix_ms(std::uint64_t unix_ms);
  void set_steady(SteadyTime steady);

  // Moves both readings forward by the same amount; a negative amount is ignored, because the
  // monotonic reading must never go back.
  void advance(SteadyDuration by);

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  SteadyTime steady_;
};

}  // namespace tolvenmark::clock
