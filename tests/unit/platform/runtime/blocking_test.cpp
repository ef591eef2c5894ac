// The blocking pool: values come back; an exception inside, or a cancelled wait, is a Lost value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/runtime/blocking.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tolvenmark::rt {
namespace {

using namespace std::chrono_literals;

// Awaits a single pool call that returns the id of the thread it ran on, so the test can compare
// that id with the thread driving run_sync.
Task<std::expected<std::thread::id, Lost>> thread_of_blocking_call() {
  co_return co_await run_blocking([] { return std::this_thread::get_id(); });
}

TEST(Blocking, ValueComesBackFromAnotherThread) {
  Runtime runtime;
  auto got = runtime.run_sync(thread_of_blocking_call());
  // The result has two layers: the outer one comes from run_sync and the inner one from
  // run_blocking. Both must hold a value before `**got` may be read.
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The pool runs the call on a thread other than the one that called run_sync.
  EXPECT_NE(**got, std::this_thread::get_id());
}

Task<std::expected<int, Lost>> throwing_call() {
  // The declared `-> int` gives the call a value type. A lambda whose body only throws would
  // otherwise deduce void.
  co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
}

Task<std::expected<void, Lost>> throwing_void_call() {
  // A thrown int is not a std::exception, so it carries no message of its own.
  co_return co_await run_blocking([] { throw 42; });
}

TEST(Blocking, ExceptionInsideIsALostTaskWithTheRuntimesDescription) {
  Runtime runtime;
  auto got = runtime.run_sync(throwing_call());
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().reason, LostReason::Failed);
  EXPECT_NE(got->error().description.find("disk gone"), std::string::npos);

  auto got_void = runtime.run_sync(throwing_void_call());
  ASSERT_TRUE(got_void.has_value());
  ASSERT_FALSE(got_void->has_value());
  EXPECT_EQ(got_void->error().reason, LostReason::Failed);
  // With no exception text to pass on, the check is only that some description was filled in, not
  // what it says.
  EXPECT_FALSE(got_void->error().description.empty());
}

// Holds a pool call at a known point until the test lets it go. `finished` is atomic because the
// pool thread writes it while the test thread reads it.
struct Gate {
  std::promise<void> release;
  // `release` is declared above this member, so it is already constructed when get_future runs
  // here.
  std::shared_future<void> opened = release.get_future().share();
  std::atomic<bool> finished = false;
};

Task<void> blocked_loser(Gate* gate, OneshotSender<bool> started, std::expected<void, Lost>* seen) {
  auto job = [gate, started = std::move(started)]() mutable {
    // Sent from inside the pool call, before it blocks. The race's other side can therefore only
    // win once the call is already running on a pool thread.
    started.send(true);
    // Blocks a pool thread, not the runtime, until the test sets the promise.
    gate->opened.wait();
    gate->finished = true;
  };
  *seen = co_await run_blocking(std::move(job));
  // Reached: a lost blocking call is a value, not an exception; the next await would throw.
}

// The race's index-1 side, which finishes as soon as the loser's job reports that it has started.
Task<Received<bool>> when_started(OneshotReceiver<bool> started) { co_return co_await started.receive(); }

Task<std::size_t> race_blocking(Gate* gate, std::expected<void, Lost>* seen) {
  auto [started, has_started] = make_oneshot<bool>();
  // The winner waits until the call runs on the pool, so that the cancel meets a started call.
  auto outcome = co_await race(blocked_loser(gate, std::move(started), seen), when_started(std::move(has_started)));
  // Index 0 would mean the loser finished first, which it cannot do while the gate stays closed.
  co_return outcome.index();
}

TEST(Blocking, CancelledWaitIsLostAtOnceWhileTheRunningCallFinishesOnThePool) {
  Runtime runtime;
  Gate gate;
  std::expected<void, Lost> seen;
  auto winner = runtime.run_sync(race_blocking(&gate, &seen));
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u);
  ASSERT_FALSE(seen.has_value());
  // The loser wrote Cancelled into `seen` when its wait was ended by the race.
  EXPECT_EQ(seen.error().reason, LostReason::Cancelled);
  // The call is still blocked on the gate, so the cancelled wait did not wait for the call to end.
  EXPECT_FALSE(gate.finished);

  gate.release.set_value();
  // No task reports the pool call's end, so the test polls it in real time: at most 5000 × 1 ms,
  // about 5 s.
  for (int i = 0; i < 5000 && !gate.finished; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gate.finished);
}

}  // namespace
}  // namespace tolvenmark::rt
