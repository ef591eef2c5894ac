// The async runtime: an Asio io_context run by a small pool of worker threads, a separate blocking
// pool (blocking.h), and the clock that every timer of its tasks waits on (time.h).
//
// Every spawned task runs on its own strand, so one task never runs on two threads at once, and
// the operations it races (race.h) share that strand with it.
//
//   tolvenmark::rt::Runtime runtime;                        // system clock, threads on first use
//   runtime.spawn_detached(connection_watchdog(app, generation));
//   auto handle = runtime.spawn(load_map_asset(...));
//   std::expected<Answer, tolvenmark::rt::Lost> answer = co_await handle.join();   // from a task
//   auto value = runtime.run_sync(compute());       // from a plain thread (tests)
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/process_output.h"
#include "platform/clock/clock.h"
#include "platform/runtime/detail/join_core.h"
#include "platform/runtime/lost.h"
#include "platform/runtime/task.h"

namespace tolvenmark::rt {

class VirtualClock;

struct RuntimeOptions {
  std::size_t workers = 2;           // at least one
  std::size_t blocking_threads = 4;  // at least one
  VirtualClock* clock = nullptr;     // virtual time for tests; the system clock when null
};

template <typename T>
class JoinHandle;

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  // Stops the workers and the blocking pool (a blocking call that is running is waited for); tasks
  // that have not finished are destroyed, their clean-up runs, and their join handles report Lost.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads now; otherwise the first spawn or post starts them.
  void start();

  // A new strand of the runtime's io_context.
  Executor executor();

  // The clock whose readings match the runtime's timers.
  const tolvenmark::clock::Clock& clock() const;

  // Runs the task on its own; an exception that escapes it is written to standard error.
  void spawn_detached(Task<void> task);

  // Runs the task; the handle yields its value, or Lost when it threw, was cancelled or the
  // runtime shut down first.
  template <typename T>
  JoinHandle<T> spawn(Task<T> task);

  // Spawns the task and blocks the calling thread until it ends. Never call from a worker thread.
  template <typename T>
  std::expected<T, Lost> run_sync(Task<T> task);

  // Runs `fn` on a worker thread; callable from any thread. False once the runtime shuts down.
  bool post(std::move_only_function<void()> fn);

  struct Impl;

 private:
  void spawn_erased(Task<void> task, std::shared_ptr<detail::JoinCore> core);
  static bool on_worker_thread();

  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct JoinState : JoinCore {
  std::optional<Stored<T>> value;
};

template <typename T>
Task<void> store_result(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  // The value is handed out once: join or wait, not both.
  Task<std::expected<T, Lost>> join() {
    auto state = state_;
    co_await state->until_finished();
    co_return take(*state);
  }

  std::expected<T, Lost> wait() {
    state_->block_until_finished();
    return take(*state_);
  }

  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

 private:
  static std::expected<T, Lost> take(detail::JoinState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (state.lost) return std::unexpected(*state.lost);
    if (!state.value) return std::unexpected(Lost{LostReason::Failed, "the task's value was already taken"});
    if constexpr (std::is_void_v<T>) {
      state.value.reset();
      return {};
    } else {
      std::expected<T, Lost> out(std::move(*state.value));
      state.value.reset();
      return out;
    }
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

template <typename T>
JoinHandle<T> Runtime::spawn(Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  spawn_erased(detail::store_result(std::move(task), state), state);
  return JoinHandle<T>(std::move(state));
}

template <typename T>
std::expected<T, Lost> Runtime::run_sync(Task<T> task) {
  if (on_worker_thread()) {
    // Blocking a worker on its own runtime can deadlock it: a program error, not a runtime state.
    stderr_line("run_sync called on a worker thread of the runtime");
    std::abort();
  }
  return spawn(std::move(task)).wait();
}

}  // namespace tolvenmark::rt
