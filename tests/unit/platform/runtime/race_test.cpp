// race(): the first to finish wins; the loser is cancelled at its next await point, and its
// clean-up has run by the time race returns. both(): the two run at once and both finish.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>

#include <asio/error.hpp>

#include "platform/runtime/blocking.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/runtime/watch.h"

namespace tolvenmark::rt {
namespace {

using namespace std::chrono_literals;

struct CleanUp {
  bool destructor_ran = false;
  bool saw_abort = false;
  bool went_past_the_await = false;
};

struct SetOnExit {
  bool* flag;
  ~SetOnExit() { *flag = true; }
};

// A loser that parks in each of the runtime's waits in turn, as the load's work parks in a
// download, a blocking verification or a channel.
enum class Park { Sleep, Channel, Watch };

Task<int> loser(Park where, CleanUp* seen) {
  SetOnExit exit{&seen->destructor_ran};
  auto [sender, receiver] = make_oneshot<int>();
  auto [setter, watcher] = make_watch_cell();
  try {
    switch (where) {
      case Park::Sleep: co_await sleep(1h); break;
      case Park::Channel: (void)co_await receiver.receive(); break;
      case Park::Watch: (void)co_await watcher.changed(); break;
    }
    seen->went_past_the_await = true;
  } catch (const std::system_error& e) {
    seen->saw_abort = e.code() == asio::error::operation_aborted;
    throw;
  }
  co_return 1;
}

Task<std::string> winner_after(SteadyDuration delay) {
  co_await sleep(delay);
  co_return "cancelled";
}

Task<bool> race_and_check(Park where, CleanUp* seen) {
  auto outcome = co_await race(loser(where, seen), winner_after(0s));
  // The loser's clean-up must be complete here, not at some later moment.
  co_return outcome.index() == 1 && std::get<1>(outcome) == "cancelled" && seen->destructor_ran;
}

TEST(Race, LoserIsCancelledAtItsAwaitAndCleanedUpBeforeRaceReturns) {
  const Park cases[] = {Park::Sleep, Park::Channel, Park::Watch};
  for (Park where : cases) {
    SCOPED_TRACE(static_cast<int>(where));
    VirtualClock clock;
    Runtime runtime{RuntimeOptions{.clock = &clock}};
    CleanUp seen;
    auto checked = runtime.run_sync(race_and_check(where, &seen));
    ASSERT_TRUE(checked.has_value());
    EXPECT_TRUE(*checked);
    EXPECT_TRUE(seen.saw_abort);
    EXPECT_FALSE(seen.went_past_the_await);
    EXPECT_EQ(clock.pending_timers(), 0u);
  }
}

Task<int> value_after(SteadyDuration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

TEST(Race, FirstToFinishWinsWithItsValue) {
  struct Case {
    SteadyDuration first_delay, second_delay;
    std::size_t winner;
  };
  const Case cases[] = {{1s, 2s, 0}, {2s, 1s, 1}};
  for (const auto& c : cases) {
    VirtualClock clock;
    Runtime runtime{RuntimeOptions{.clock = &clock}};
    auto raced = runtime.spawn(race(value_after(c.first_delay, 10), value_after(c.second_delay, 20)));
    ASSERT_TRUE(clock.wait_for_timers(2));
    clock.advance(1s);
    auto outcome = raced.wait();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->index(), c.winner);
    EXPECT_EQ(c.winner == 0 ? std::get<0>(*outcome) : std::get<1>(*outcome), c.winner == 0 ? 10 : 20);
    EXPECT_EQ(clock.pending_timers(), 0u);
  }
}

Task<std::size_t> work_against_cancel(Watcher cancelled, CleanUp* seen) {
  auto outcome = co_await race(loser(Park::Sleep, seen), cancelled.changed());
  co_return outcome.index();
}

TEST(Race, CancelSignalSetFromOutsideEndsTheWork) {
  VirtualClock clock;
  Runtime runtime{RuntimeOptions{.clock = &clock}};
  auto [cancel, cancelled] = make_watch_cell();
  CleanUp seen;
  auto load = runtime.spawn(work_against_cancel(cancelled, &seen));
  ASSERT_TRUE(clock.wait_for_timers(1));
  cancel.set(true);  // cancel_map_asset, from the main thread
  auto winner = load.wait();
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u);
  EXPECT_TRUE(seen.destructor_ran);
  EXPECT_TRUE(seen.saw_abort);
}

TEST(Race, RealAsioTimerOfTheLoserIsCancelledToo) {
  Runtime runtime;  // system clock: the loser waits on an Asio steady_timer
  CleanUp seen;
  auto checked = runtime.run_sync(race_and_check(Park::Sleep, &seen));
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(*checked);
  EXPECT_TRUE(seen.saw_abort);
}

// A job on the blocking pool that ends only once the other side let it, or after a long time
// without (then false): the first side of both() must not run to its end before the second starts.
Task<bool> pool_waits_for(std::shared_future<void> released) {
  auto wait = [released] { return released.wait_for(30s) == std::future_status::ready; };
  auto waited = co_await run_blocking(std::move(wait));
  co_return waited.value_or(false);
}

Task<int> releases(std::promise<void>* release) {
  release->set_value();
  co_return 7;
}

Task<int> throws_now() {
  throw std::runtime_error("write failed");
  co_return 0;
}

Task<void> finishes_after(SteadyDuration delay, bool* finished) {
  co_await sleep(delay);
  *finished = true;
}

TEST(Both, RunsTheTwoAtOnceAndYieldsBothValues) {
  Runtime runtime;
  std::promise<void> release;
  auto outcome = runtime.run_sync(both(pool_waits_for(release.get_future().share()), releases(&release)));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->first);  // the pool's job was let go by the other side, not by its time-out
  EXPECT_EQ(outcome->second, 7);
}

Task<std::string> both_with_a_throw(bool* other_finished) {
  try {
    (void)co_await both(throws_now(), finishes_after(1ms, other_finished));
  } catch (const std::runtime_error& e) {
    co_return *other_finished ? e.what() : "thrown before the other side ended";
  }
  co_return "nothing thrown";
}

TEST(Both, ThrowsOnceTheOtherSideEnded) {
  Runtime runtime;
  bool other_finished = false;
  auto outcome = runtime.run_sync(both_with_a_throw(&other_finished));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "write failed");
}

}  // namespace
}  // namespace tolvenmark::rt
