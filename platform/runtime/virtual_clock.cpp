/*
 * Keeps virtual wall and steady readings and a map of pending timers under one mutex, ordered by
 * deadline and then by a sequence number. sleep_until stores a Timer whose fire callback
 * dispatches the waiting coroutine's completion onto that coroutine's executor. advance takes due
 * timers one by one, moves both readings to each deadline, fires the timer and blocks until that
 * resumption has run or been dropped before looking again. A cancellation through the handler's
 * slot removes the timer and fires it with operation_aborted; drop_timers_of removes timers
 * unfired. timers_changed_ is notified on every insert or removal so wait_for_timers can watch the
 * count.
 */
#include "platform/runtime/virtual_clock.h"

#include <functional>
#include <future>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvenmark::rt {

struct VirtualClock::Timer {
  // Address of the sleeping task's execution context; drop_timers_of matches timers against it.
  const void* context = nullptr;
  // Resumes the sleeping task on its executor. `done` is released once the task has run on to
  // its next await point (or its resumption was dropped).
  std::move_only_function<void(std::error_code, std::shared_ptr<std::promise<void>> done)> fire;
};

namespace {

// Sets the promise when destroyed: after the resumption ran, or when it is dropped unrun.
struct ReleaseWhenGone {
  std::shared_ptr<std::promise<void>> done;
  // done is null for already-due and cancelled fires, where nobody waits.
  ReleaseWhenGone(std::shared_ptr<std::promise<void>> p) : done(std::move(p)) {}
  // The defaulted move empties the source's pointer, so only the last owner sets the promise, and
  // sets it once.
  ReleaseWhenGone(ReleaseWhenGone&& other) noexcept = default;
  ~ReleaseWhenGone() {
    if (done) done->set_value();
  }
};

}  // namespace

VirtualClock::VirtualClock(WallTime wall, SteadyTime steady) : wall_(wall), steady_(steady) {}

VirtualClock::~VirtualClock() {
  // The timers are swapped out and destroyed unfired after the lock is released.
  std::map<Key, std::shared_ptr<Timer>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(timers_);
  }
}

std::uint64_t VirtualClock::now_unix_ms() const {
  std::lock_guard lock(mutex_);
  return tolvenmark::clock::unix_ms_from(wall_);
}

SteadyTime VirtualClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void VirtualClock::advance(SteadyDuration by) {
  SteadyTime target;
  {
    std::lock_guard lock(mutex_);
    // A negative amount is clamped to zero: at steady 10 s, by -5 s gives target 10 s, so only
    // timers already due fire.
    target = steady_ + std::max(by, SteadyDuration::zero());
  }
  for (;;) {
    std::shared_ptr<Timer> due;
    {
      std::lock_guard lock(mutex_);
      // Nothing else is due by the target, so time jumps there and wall moves by the same span:
      // steady 0, target 30 s, next timer at 45 s leaves steady at 30 s and wall 30 s later.
      if (timers_.empty() || timers_.begin()->first.first > target) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(target - steady_);
        steady_ = target;
        break;
      }
      auto first = timers_.begin();
      // Time never moves backward; a deadline not later than the current reading leaves both
      // readings as they are.
      if (first->first.first > steady_) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(first->first.first - steady_);
        steady_ = first->first.first;
      }
      // The timer leaves the map before it fires, so a cancellation arriving afterwards finds
      // nothing to do.
      due = std::move(first->second);
      timers_.erase(first);
    }
    timers_changed_.notify_all();
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    // Fired outside the lock because the resumed task may call sleep_until, which takes the mutex.
    due->fire(std::error_code{}, std::move(done));
    // After this wait the loop rereads the map head, so a timer the resumed task just set is
    // ordered in with the rest.
    ran.wait();
  }
}

bool VirtualClock::wait_for_timers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  // Returns the predicate's value at the time limit, so false means fewer than count timers were
  // waiting.
  return timers_changed_.wait_for(lock, real_limit, [&] { return timers_.size() >= count; });
}

std::size_t VirtualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void VirtualClock::drop_timers_of(const void* context) {
  std::vector<std::shared_ptr<Timer>> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second->context == context) {
        // Collected so their handlers are destroyed after the lock is released.
        dropped.push_back(std::move(it->second));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  timers_changed_.notify_all();
}

Task<void> VirtualClock::sleep_until(SteadyTime deadline) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [this, deadline](auto handler) {
        // The executor and slot belong to the awaiting coroutine, so its resumption runs on its
        // own strand.
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto timer = std::make_shared<Timer>();
        timer->context = static_cast<const asio::execution_context*>(&asio::query(executor, asio::execution::context));
        timer->fire = [h = std::move(handler), executor](std::error_code ec,
                                                         std::shared_ptr<std::promise<void>> done) mutable {
          // ReleaseWhenGone lives in the dispatched function, so advance's promise is set once
          // that function has run or been destroyed unrun.
          asio::dispatch(executor, [h = std::move(h), ec, release = ReleaseWhenGone(std::move(done))]() mutable {
            std::move(h)(ec);
          });
        };
        Key key;
        {
          std::unique_lock lock(mutex_);
          // Posted rather than called directly, so the completion never happens inside the
          // initiation.
          if (deadline <= steady_) {
            // Already due: like a real timer, it completes at once without waiting for an advance.
            lock.unlock();
            asio::post(executor, [fire = std::move(timer->fire)]() mutable { fire(std::error_code{}, nullptr); });
            return;
          }
          // The sequence breaks ties: two sleeps to 5 s get keys (5 s, 0) and (5 s, 1) and fire in
          // that order.
          key = Key{deadline, next_sequence_++};
          timers_.emplace(key, timer);
        }
        timers_changed_.notify_all();
        if (slot.is_connected()) {
          slot.assign([this, key, weak = std::weak_ptr<Timer>(timer)](asio::cancellation_type) {
            std::shared_ptr<Timer> cancelled;
            {
              std::lock_guard lock(mutex_);
              auto it = timers_.find(key);
              // A timer already fired by advance or dropped is gone from the map, so a late
              // cancellation returns without firing it again.
              if (it == timers_.end() || it->second != weak.lock()) return;
              cancelled = std::move(it->second);
              timers_.erase(it);
            }
            timers_changed_.notify_all();
            // No promise is passed because no advance waits on this resumption.
            cancelled->fire(asio::error::operation_aborted, nullptr);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace tolvenmark::rt
