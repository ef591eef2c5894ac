/*
 * Tests conversion of wall times to Unix milliseconds, the process-wide system clock, and
 * ManualClock, whose readings move only through set_unix_ms and advance. The cases cover
 * truncation, clamping of pre-1970 times to zero, steady readings that never decrease, and reads
 * running concurrently with advances.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvenmark::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

TEST(UnixMs, TruncatesAndIsZeroBefore1970) {
  struct Case {
    WallTime wall;
    std::uint64_t expected;
  };
  // Conversion truncates, not rounds: 1999 µs gives 1 ms, not 2. Any negative time, even 1 µs
  // before the epoch, gives 0.
  const std::vector<Case> cases = {
      {WallTime{}, 0},
      {WallTime{microseconds(999)}, 0},
      {WallTime{microseconds(1999)}, 1},
      {WallTime{milliseconds(1'700'000'000'123)} + microseconds(999), 1'700'000'000'123},
      {WallTime{microseconds(-1)}, 0},
      {WallTime{milliseconds(-1)}, 0},
      {WallTime{milliseconds(-86'400'000)}, 0},
  };
  for (const auto& [wall, expected] : cases) {
    EXPECT_EQ(unix_ms_from(wall), expected) << wall.time_since_epoch().count();
  }
}

TEST(SystemClock, ReadsTheRealClocks) {
  const std::uint64_t before = unix_ms_from(std::chrono::system_clock::now());
  const std::uint64_t reading = now_unix_ms();
  const std::uint64_t after = unix_ms_from(std::chrono::system_clock::now());
  EXPECT_LE(before, reading);
  EXPECT_LE(reading, after);
  // A lower bound that rules out a zero reading or a reading in seconds.
  EXPECT_GT(reading, 1'600'000'000'000u);

  const SteadyTime first = system_clock().now_steady();
  EXPECT_LE(first, system_clock().now_steady());
  // Each call returns the same instance.
  EXPECT_EQ(&system_clock(), &system_clock());
}

TEST(ManualClock, ReadingsChangeOnlyWhenTold) {
  ManualClock clock;
  EXPECT_EQ(clock.now_unix_ms(), 0u);
  EXPECT_EQ(clock.now_steady(), SteadyTime{});

  // 1,700,000,000,000 ms plus 1500 µs reads as …001 because the extra half millisecond is
  // truncated, while steady time keeps the full 1500 µs.
  clock.set_unix_ms(1'700'000'000'000);
  clock.advance(microseconds(1500));
  EXPECT_EQ(clock.now_unix_ms(), 1'700'000'000'001u);
  EXPECT_EQ(clock.now_steady(), SteadyTime{microseconds(1500)});

  // Another 500 µs makes 2000 µs, so the wall reading reaches …002 and steady time is exactly 2
  // ms.
  clock.advance(microseconds(500));
  EXPECT_EQ(clock.now_unix_ms(), 1'700'000'000'002u);
  EXPECT_EQ(clock.now_steady(), SteadyTime{milliseconds(2)});
}

TEST(ManualClock, NeverGoesBackAndMayStartBefore1970) {
  ManualClock clock(WallTime{milliseconds(-5)}, SteadyTime{milliseconds(100)});
  EXPECT_EQ(clock.now_unix_ms(), 0u);
  // A negative advance is ignored: steady time stays at 100 ms. The next +10 ms takes the wall
  // time from -5 ms to 5 ms and steady time to 110 ms.
  clock.advance(milliseconds(-50));
  EXPECT_EQ(clock.now_steady(), SteadyTime{milliseconds(100)});
  clock.advance(milliseconds(10));
  EXPECT_EQ(clock.now_unix_ms(), 5u);
  EXPECT_EQ(clock.now_steady(), SteadyTime{milliseconds(110)});
}

TEST(ManualClock, SafeToAdvanceWhileOthersRead) {
  ManualClock clock;
  const Clock& shared = clock;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each of four readers checks that steady time never decreases over 10,000 reads. A failing
    // ASSERT only leaves the lambda.
    readers.emplace_back([&shared] {
      SteadyTime last{};
      for (int n = 0; n < 10'000; ++n) {
        const SteadyTime now = shared.now_steady();
        ASSERT_GE(now, last);
        last = now;
        (void)shared.now_unix_ms();
      }
    });
  }
  for (int n = 0; n < 10'000; ++n) clock.advance(milliseconds(1));
  for (auto& reader : readers) reader.join();
  // 10,000 advances of 1 ms starting from zero.
  EXPECT_EQ(clock.now_unix_ms(), 10'000u);
}

}  // namespace
}  // namespace tolvenmark::clock
