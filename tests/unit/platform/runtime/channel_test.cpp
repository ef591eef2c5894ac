// One-shot channels (message, closed, deadline) and the watch cell (set, drop).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/runtime/watch.h"

namespace tolvenmark::rt {
namespace {

using namespace std::chrono_literals;

// Takes the receiver by value, so the spawned task owns it for as long as it waits.
Task<Received<std::string>> receive(OneshotReceiver<std::string> receiver) { co_return co_await receiver.receive(); }

Task<Received<std::string>> receive_within(OneshotReceiver<std::string> receiver, SteadyDuration limit) {
  // The deadline is read from the runtime's clock, which is virtual in the fixture, plus `limit`.
  // With a zero limit the deadline is the current time.
  co_return co_await receiver.receive_until(co_await steady_now() + limit);
}

TEST(Oneshot, MessageFromAPlainThreadReachesTheWaitingTask) {
  Runtime runtime;
  auto [sender, receiver] = make_oneshot<std::string>();
  auto waiting = runtime.spawn(receive(std::move(receiver)));
  // The sender runs on a plain std::thread, not on a runtime task. send returns true here because
  // a live receiver is waiting.
  std::thread shell_thread([sender = std::move(sender)]() mutable { EXPECT_TRUE(sender.send("ready")); });
  // Joined before waiting, so the message has certainly been sent by the time the task's result is
  // read.
  shell_thread.join();
  auto got = waiting.wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "ready");
}

TEST(Oneshot, SenderDroppedWithoutSendingClosesTheChannel) {
  Runtime runtime;
  auto [sender, receiver] = make_oneshot<std::string>();
  auto waiting = runtime.spawn(receive(std::move(receiver)));
  { auto dropped = std::move(sender); }
  // The moved-to sender above is destroyed at the end of its block without sending, which closes
  // the channel. The waiter gets Closed rather than hanging.
  auto got = waiting.wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), NoMessage::Closed);
}

TEST(Oneshot, SendToAGoneReceiverReportsTheMessageDropped) {
  auto [sender, receiver] = make_oneshot<std::string>();
  { auto dropped = std::move(receiver); }
  // The receiver was destroyed in the block above, so send has no one to deliver to and returns
  // false.
  EXPECT_FALSE(sender.send("late"));
}

class OneshotDeadline : public ::testing::Test {
 protected:
  // Declared before `runtime`, so the clock is constructed first and destroyed last. The runtime
  // keeps only a pointer to it.
  VirtualClock clock;
  Runtime runtime{RuntimeOptions{.clock = &clock}};
};

TEST_F(OneshotDeadline, DeadlinePassingFirstTimesOut) {
  auto [sender, receiver] = make_oneshot<std::string>();
  auto waiting = runtime.spawn(receive_within(std::move(receiver), 2s));
  // Blocks until the task has registered its deadline timer. Advancing earlier would move time
  // before the deadline was computed, shifting the deadline later.
  ASSERT_TRUE(clock.wait_for_timers(1));
  // 1999 ms is 1 ms short of the 2 s deadline, so the receive is still waiting.
  clock.advance(1999ms);
  EXPECT_FALSE(waiting.finished());
  // The total now reaches exactly 2 s, and the deadline fires on that advance.
  clock.advance(1ms);
  auto got = waiting.wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), NoMessage::TimedOut);
  // After the timeout the receiver is gone, so a late send reports its message dropped.
  EXPECT_FALSE(sender.send("after the deadline"));
}

TEST_F(OneshotDeadline, MessageBeforeTheDeadlineWinsAndDropsTheTimer) {
  auto [sender, receiver] = make_oneshot<std::string>();
  auto waiting = runtime.spawn(receive_within(std::move(receiver), 2s));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(1s);
  // Sent at 1 s, halfway to the deadline, so the message wins.
  ASSERT_TRUE(sender.send("{}"));
  auto got = waiting.wait();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(got->value(), "{}");
  // The deadline timer is removed when the message arrives, so none stays pending.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(OneshotDeadline, ChannelReadyAtTheSameCheckAsThePassedDeadlineWins) {
  struct Case {
    const char* name;
    bool send;
    Received<std::string> expected;
  };
  const Case cases[] = {
      {"message", true, Received<std::string>("answer")},
      {"closed", false, std::unexpected(NoMessage::Closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_oneshot<std::string>();
    // Each case settles the channel before the receive starts: either a message is sent or the
    // sender is dropped.
    if (c.send) {
      sender.send("answer");
    } else {
      auto dropped = std::move(sender);
    }
    // A zero limit: the deadline has passed by the time the receiver looks.
    auto got = runtime.run_sync(receive_within(std::move(receiver), 0s));
    ASSERT_TRUE(got.has_value());
    // Compares the whole Received, the value or the error, against the expected outcome.
    EXPECT_EQ(*got, c.expected);
  }
}

// `changed()` is awaited on a copy, since the caller passes its watcher by value and keeps its
// own.
Task<WatchFired> watch(Watcher watcher) { co_return co_await watcher.changed(); }

TEST(WatchCell, SettingFiresEveryWatcher) {
  Runtime runtime;
  auto [setter, watcher] = make_watch_cell();
  auto first = runtime.spawn(watch(watcher));
  auto second = runtime.spawn(watch(watcher));
  // A single set wakes both tasks waiting on copies of the same watcher.
  setter.set(true);
  EXPECT_EQ(first.wait(), WatchFired::Set);
  EXPECT_EQ(second.wait(), WatchFired::Set);
  // The watcher also reads back the value that was set.
  EXPECT_TRUE(watcher.value());
}

TEST(WatchCell, DroppingTheSetterFiresEveryWatcherAndEveryLaterWait) {
  Runtime runtime;
  auto [setter, watcher] = make_watch_cell();
  auto first = runtime.spawn(watch(watcher));
  auto second = runtime.spawn(watch(watcher));
  { auto dropped = std::move(setter); }
  // The setter was destroyed in the block above. Both waiters end with SetterDropped rather than
  // waiting for ever.
  EXPECT_EQ(first.wait(), WatchFired::SetterDropped);
  EXPECT_EQ(second.wait(), WatchFired::SetterDropped);
  // A wait that starts after the drop returns SetterDropped at once; if it blocked instead,
  // run_sync would never return.
  EXPECT_EQ(runtime.run_sync(watch(watcher)), WatchFired::SetterDropped);
}

TEST(WatchCell, SetBeforeTheWatcherWaitsIsStillSeenOnce) {
  Runtime runtime;
  auto [setter, watcher] = make_watch_cell();
  setter.set(true);  // a cancel that arrives before the load reaches its race
  // The set happened before any wait, and changed() still reports it as Set.
  EXPECT_EQ(runtime.run_sync(watch(watcher)), WatchFired::Set);
}

}  // namespace
}  // namespace tolvenmark::rt
