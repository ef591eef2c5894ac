// The semaphore (try-acquire, waiting in line) and the async mutex held across awaits.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/mutex.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/time.h"
#include "platform/runtime/virtual_clock.h"

namespace tolvenmark::rt {
namespace {

using namespace std::chrono_literals;

// A semaphore of one permit, taken without waiting.
TEST(Semaphore, TryAcquireTakesOnlyFreePermitsAndReleaseGivesThemBack) {
  Semaphore gate(1);
  // try_acquire gives a permit only while one is free, and nothing otherwise.
  auto first = gate.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(gate.try_acquire().has_value());  // "another repair is running"
  // An explicit release returns the permit, bringing the count from 0 back to 1.
  first->release();
  EXPECT_EQ(gate.available(), 1u);
  {
    // Inside this block the permit is held (0 available). It is given back when `again` is
    // destroyed at the closing brace, which restores 1.
    auto again = gate.try_acquire();
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(gate.available(), 0u);
  }
  EXPECT_EQ(gate.available(), 1u);
}

// add is locked because the tasks that log may run on threads other than the test's.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

Task<void> hold_permit(Semaphore* gate, std::string name, Log* log, SteadyDuration hold) {
  // The permit is held across the sleep below and given back when the task ends, leaving the count
  // at 1 afterwards.
  auto permit = co_await gate->acquire();
  log->add(name + " in");
  co_await sleep(hold);
  log->add(name + " out");
}

// Waits in real time for another thread to reach a state the test cannot be told about.
template <typename Condition>
void wait_until(Condition condition) {
  // Gives up after 5 s of real time rather than spinning for ever.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(1ms);
  }
}

class Timed : public ::testing::Test {
 protected:
  VirtualClock clock;
  Runtime runtime{RuntimeOptions{.clock = &clock}};
};

TEST_F(Timed, WaitersGetPermitsInArrivalOrderAndTryAcquireDoesNotJumpTheLine) {
  Semaphore gate(1);
  Log log;
  auto a = runtime.spawn(hold_permit(&gate, "a", &log, 1s));
  // `a` holds the permit and its 1 s sleep timer is registered.
  ASSERT_TRUE(clock.wait_for_timers(1));  // a holds the permit and sleeps
  auto b = runtime.spawn(hold_permit(&gate, "b", &log, 1s));
  // `b` cannot take the permit, so it queues; waiting() counts the queued acquirers.
  wait_until([&] { return gate.waiting() == 1; });
  auto c = runtime.spawn(hold_permit(&gate, "c", &log, 1s));
  wait_until([&] { return gate.waiting() == 2; });
  // With the permit held and two tasks in line, try_acquire gets nothing.
  EXPECT_FALSE(gate.try_acquire().has_value());

  clock.advance(1s);  // a leaves; its permit goes straight to b
  // The permit went straight to b, so try_acquire finds none free between a's exit and b's entry.
  EXPECT_FALSE(gate.try_acquire().has_value());
  // b's own 1 s sleep must be registered before time moves again, or the advance would pass before
  // b starts sleeping.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(1s);
  ASSERT_TRUE(a.wait() && b.wait() && c.wait());
  const std::vector<std::string> expected{"a in", "a out", "b in", "b out", "c in", "c out"};
  EXPECT_EQ(log.lines, expected);
  // After c ends, the single permit is back.
  EXPECT_EQ(gate.available(), 1u);
}

Task<void> wait_for_permit_or_give_up(Semaphore* gate, Log* log) {
  // Index 0 means the acquire won; index 1 means the 5 s sleep ended first.
  auto outcome = co_await race(gate->acquire(), sleep(5s));
  log->add(outcome.index() == 0 ? "got it" : "gave up");
}

TEST_F(Timed, CancelledWaiterLeavesTheLineAndThePermitGoesToTheNext) {
  Semaphore gate(1);
  Log log;
  // `held` keeps the only permit, so the task's acquire has to queue.
  auto held = gate.try_acquire();
  auto impatient = runtime.spawn(wait_for_permit_or_give_up(&gate, &log));
  ASSERT_TRUE(clock.wait_for_timers(1));
  // Exactly 5 s: the sleep wins the race and the queued acquire is cancelled.
  clock.advance(5s);
  ASSERT_TRUE(impatient.wait());
  held->release();
  // After the cancel, the released permit returns to the semaphore rather than to the task that
  // gave up.
  EXPECT_EQ(gate.available(), 1u);  // not handed to the task that gave up
  EXPECT_EQ(log.lines, std::vector<std::string>{"gave up"});
}

Task<void> critical_section(AsyncMutex* lock, std::string name, Log* log) {
  // The guard is held until the task returns, including across the sleep.
  auto guard = co_await lock->lock();
  log->add(name + " enters");
  co_await sleep(1s);  // held across the await
  log->add(name + " leaves");
}

TEST_F(Timed, MutexHeldAcrossAnAwaitKeepsTheOtherTaskOut) {
  AsyncMutex library_lock;
  Log log;
  auto first = runtime.spawn(critical_section(&library_lock, "preservation", &log));
  // preservation holds the lock and is parked in its sleep.
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_TRUE(library_lock.locked());
  EXPECT_FALSE(library_lock.try_lock().has_value());
  auto second = runtime.spawn(critical_section(&library_lock, "repair", &log));
  // repair is queued on the lock, so its entry line cannot have been logged yet.
  wait_until([&] { return library_lock.waiting() == 1; });
  EXPECT_EQ(log.lines, std::vector<std::string>{"preservation enters"});

  // At 1 s preservation leaves and repair takes the lock, then starts its own sleep.
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(1s);
  ASSERT_TRUE(first.wait() && second.wait());
  const std::vector<std::string> expected{"preservation enters", "preservation leaves", "repair enters",
                                          "repair leaves"};
  EXPECT_EQ(log.lines, expected);
  // Both guards have been released, so nothing holds the lock.
  EXPECT_FALSE(library_lock.locked());
}

}  // namespace
}  // namespace tolvenmark::rt
