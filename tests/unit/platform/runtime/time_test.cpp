// Virtual time: sleeps end when the test advances the clock, in deadline order, and not before.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/virtual_clock.h"

namespace tolvenmark::rt {
namespace {

using namespace std::chrono_literals;

// The lock is needed because tasks record their wakes from runtime threads.
struct Wakes {
  std::mutex mutex;
  std::vector<std::pair<int, SteadyDuration>> seen;  // who woke, at what time since the start

  void add(int who, SteadyDuration at) {
    std::lock_guard lock(mutex);
    seen.emplace_back(who, at);
  }
};

Task<void> sleep_then_note(SteadyDuration duration, int who, Wakes* wakes, SteadyTime start) {
  co_await sleep(duration);
  // Records elapsed virtual time since `start`, read through the runtime at the moment of waking.
  wakes->add(who, co_await steady_now() - start);
}

// The second timer exists only after the first fires, so the wake lands at 2 × each.
Task<void> sleep_twice(SteadyDuration each, int who, Wakes* wakes, SteadyTime start) {
  co_await sleep(each);
  co_await sleep(each);
  wakes->add(who, co_await steady_now() - start);
}

class VirtualTime : public ::testing::Test {
 protected:
  VirtualClock clock;
  Runtime runtime{RuntimeOptions{.clock = &clock}};
  // Initialised after `clock` because of declaration order, so this reads the virtual clock's
  // starting point.
  SteadyTime start = clock.now_steady();
};

TEST_F(VirtualTime, ThirtySecondSleepEndsOnTheAdvanceThatReachesIt) {
  Wakes wakes;
  auto sleeper = runtime.spawn(sleep_then_note(30s, 1, &wakes, start));
  // The sleep's timer must be registered before any advance, or the deadline would be counted from
  // the later time.
  ASSERT_TRUE(clock.wait_for_timers(1));

  // 29.999 s is 1 ms short of the deadline, so the timer is still pending.
  clock.advance(29s + 999ms);
  EXPECT_FALSE(sleeper.finished());
  EXPECT_EQ(clock.pending_timers(), 1u);

  clock.advance(1ms);
  ASSERT_TRUE(sleeper.wait().has_value());
  ASSERT_EQ(wakes.seen.size(), 1u);
  // The task saw exactly 30 s, meaning time stood at the deadline when the timer fired.
  EXPECT_EQ(wakes.seen[0].second, 30s);
  EXPECT_EQ(clock.now_steady() - start, 30s);
}

// Spawned out of order (3, 1, 2, 9). One 5 s advance fires the first three by deadline, and each
// sees its own deadline as the current time.
TEST_F(VirtualTime, OneAdvanceFiresTimersInDeadlineOrderWithTimeStandingAtEach) {
  Wakes wakes;
  std::vector<JoinHandle<void>> tasks;
  tasks.push_back(runtime.spawn(sleep_then_note(3s, 3, &wakes, start)));
  tasks.push_back(runtime.spawn(sleep_then_note(1s, 1, &wakes, start)));
  tasks.push_back(runtime.spawn(sleep_then_note(2s, 2, &wakes, start)));
  tasks.push_back(runtime.spawn(sleep_then_note(9s, 9, &wakes, start)));
  ASSERT_TRUE(clock.wait_for_timers(4));

  clock.advance(5s);

  // Only the first three are waited on; the 9 s task would block.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(tasks[i].wait().has_value());
  const std::vector<std::pair<int, SteadyDuration>> expected{{1, 1s}, {2, 2s}, {3, 3s}};
  EXPECT_EQ(wakes.seen, expected);
  EXPECT_FALSE(tasks[3].finished());
  // After the advance the clock stands at the full 5 s.
  EXPECT_EQ(clock.now_steady() - start, 5s);
}

TEST_F(VirtualTime, TimerSetByAWokenTaskFiresInTheSameAdvanceWhenDue) {
  Wakes wakes;
  // The second 2 s timer is set on waking at 2 s, which makes it due at 4 s, within the same
  // advance.
  auto early = runtime.spawn(sleep_twice(2s, 1, &wakes, start));  // due at 2 s, then at 4 s
  auto late = runtime.spawn(sleep_then_note(3s, 2, &wakes, start));
  ASSERT_TRUE(clock.wait_for_timers(2));

  clock.advance(4s);

  ASSERT_TRUE(early.wait().has_value());
  ASSERT_TRUE(late.wait().has_value());
  // late wakes at 3 s, before early's second timer at 4 s.
  const std::vector<std::pair<int, SteadyDuration>> expected{{2, 3s}, {1, 4s}};
  EXPECT_EQ(wakes.seen, expected);
}

TEST_F(VirtualTime, WallTimeMovesWithTheMonotonicTime) {
  const auto before = clock.now_unix_ms();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_unix_ms() - before, 1500u);
  // The runtime's now_unix_ms reads the same virtual clock, so it sees the advance too.
  EXPECT_EQ(runtime.run_sync(now_unix_ms()).value(), before + 1500);
}

TEST_F(VirtualTime, CancelledSleepLeavesNoTimerBehind) {
  // sleep(0s) wins, and the 1 h sleep is cancelled and its timer removed.
  auto outcome = runtime.run_sync(race(sleep(1h), sleep(0s)));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->index(), 1u);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

struct Flag {
  bool* set;
  ~Flag() { *set = true; }
};

Task<void> sleep_holding(bool* cleaned_up) {
  Flag flag{cleaned_up};
  co_await sleep(1h);
}

TEST(RuntimeShutdown, SleepingTaskIsLostAndItsCleanUpRuns) {
  bool cleaned_up = false;
  // Optional, so the handle can outlive the runtime that is created in the block below.
  std::optional<JoinHandle<void>> sleeper;
  {
    VirtualClock clock;
    Runtime runtime{RuntimeOptions{.clock = &clock}};
    sleeper.emplace(runtime.spawn(sleep_holding(&cleaned_up)));
    // The task is parked in its sleep before the runtime is destroyed at the closing brace.
    ASSERT_TRUE(clock.wait_for_timers(1));
  }
  // Destroying the runtime destroyed the sleeping task's frame, which ran Flag's destructor.
  EXPECT_TRUE(cleaned_up);
  auto result = sleeper->wait();
  ASSERT_FALSE(result.has_value());
  // The handle outlives the runtime and reports the task as lost to shutdown.
  EXPECT_EQ(result.error().reason, LostReason::ShutDown);
}

// A runtime without a clock option sleeps on the real steady clock.
TEST(SystemTime, SleepWaitsOnTheRealClock) {
  Runtime runtime;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.run_sync(sleep(20ms)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
}

}  // namespace
}  // namespace tolvenmark::rt
