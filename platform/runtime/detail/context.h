// What the runtime's sources need to know about the runtime a task runs on. Private to them.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "platform/runtime/runtime.h"

namespace tolvenmark::rt {

struct Runtime::Impl {
  explicit Impl(RuntimeOptions options);

  RuntimeOptions options;
  const tolvenmark::clock::Clock* clock;
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::once_flag started;
  std::vector<std::thread> workers;
  std::once_flag blocking_started;
  std::optional<asio::thread_pool> blocking;
  std::atomic<bool> stopping = false;

  void ensure_started();
  asio::thread_pool& blocking_pool();
  void shutdown();
};

namespace detail {

// The runtime whose io_context runs `executor`, or null for an executor of some other context.
// The pointer stays valid while a task of that runtime runs.
Runtime::Impl* runtime_of(const Executor& executor);

}  // namespace detail
}  // namespace tolvenmark::rt
