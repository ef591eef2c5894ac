// Blocking work (hashing, copying, directory scans, file writes, dialogs that wait) on the
// runtime's blocking pool, awaited without holding a worker thread. The call yields the function's
// value or Lost: the function threw, the waiting task was cancelled, or the runtime shut down.
// A cancelled wait returns at once; a call already running finishes on the pool and its result is
// thrown away, one not yet started is skipped.
//
//   auto verify = [path, asset] { return verify_cached_asset(path, asset); };
//   auto verified = co_await tolvenmark::rt::run_blocking(std::move(verify));
//   if (!verified) co_return fail(verified.error().description);
//
// Name the function first, as above: see the g++ 12 note in task.h.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/lost.h"
#include "platform/runtime/task.h"

namespace tolvenmark::rt {

namespace detail {

// Runs `job` on the current runtime's blocking pool; empty when it ran to its end.
Task<std::optional<Lost>> run_on_blocking_pool(std::move_only_function<void()> job);

}  // namespace detail

namespace detail {

// The job is a named local, not a temporary inside the co_await: g++ 12 can destroy such a
// temporary twice, which here would drop the result early.
template <typename R, typename F>
Task<std::expected<R, Lost>> run_blocking_for_value(F fn) {
  auto result = std::make_shared<std::optional<R>>();
  std::move_only_function<void()> job = [fn = std::move(fn), result]() mutable { result->emplace(fn()); };
  auto lost = co_await run_on_blocking_pool(std::move(job));
  if (lost) co_return std::unexpected(std::move(*lost));
  co_return std::expected<R, Lost>(std::move(**result));
}

template <typename F>
Task<std::expected<void, Lost>> run_blocking_for_void(F fn) {
  std::move_only_function<void()> job = [fn = std::move(fn)]() mutable { fn(); };
  auto lost = co_await run_on_blocking_pool(std::move(job));
  if (lost) co_return std::unexpected(std::move(*lost));
  co_return std::expected<void, Lost>{};
}

}  // namespace detail

template <typename F>
Task<std::expected<std::invoke_result_t<F&>, Lost>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return detail::run_blocking_for_void(std::move(fn));
  } else {
    return detail::run_blocking_for_value<R>(std::move(fn));
  }
}

}  // namespace tolvenmark::rt
