// Suspending a task until another thread wakes it. Private to the runtime's sources: it pulls in
// Asio's operation machinery, which the public headers keep out.
//
// A parked task is resumed exactly once: by whoever takes it off its list (a sender, a releaser),
// or by its own cancellation, which removes it from the list first. Whoever removes it wakes it,
// so a wake racing a cancel never loses a hand-over: when the waker got there first, the task
// resumes normally and finds the cancel at its next await point.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/detail/parked.h"
#include "platform/runtime/task.h"

namespace tolvenmark::rt::detail {

struct Parked {
  // Resumes the task on its own executor with `ec` (success, or operation_aborted).
  std::move_only_function<void(std::error_code)> wake;
};

// Takes the first parked task off `list`, or null when none waits.
inline std::shared_ptr<Parked> take_first(ParkedList& list) {
  if (list.empty()) return nullptr;
  auto first = std::move(list.front());
  list.pop_front();
  return first;
}

// Suspends the calling task until it is woken from `list`. `ready` is evaluated under `mutex`
// before the task parks; when it holds (it may claim a resource as a side effect), the task goes on
// at once. A cancelled park throws operation_aborted, like any Asio operation. The owner of `mutex`
// and `list` must outlive the park; the callers' frames hold it.
template <typename Ready>
Task<void> park(std::mutex& mutex, ParkedList& list, Ready ready) {
  {
    std::lock_guard lock(mutex);
    if (ready()) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&mutex, &list, &ready](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
          return;
        }
        auto node = std::make_shared<Parked>();
        node->wake = [h = std::move(handler), executor](std::error_code ec) mutable {
          asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        list.push_back(node);
        if (slot.is_connected()) {
          slot.assign([&mutex, &list, weak = std::weak_ptr<Parked>(node)](asio::cancellation_type) {
            auto parked = weak.lock();
            if (!parked) return;
            std::unique_lock cancel_lock(mutex);
            auto it = std::find(list.begin(), list.end(), parked);
            if (it == list.end()) return;  // already woken: the hand-over stands
            list.erase(it);
            cancel_lock.unlock();
            parked->wake(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace tolvenmark::rt::detail
