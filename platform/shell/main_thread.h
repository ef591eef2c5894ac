// For backends: carrying a request to the main thread. On the main thread the request runs at once;
// from another thread it is posted and the caller waits for its value.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "platform/base/result.h"
#include "platform/shell/app.h"

namespace tolvenmark::shell {

inline constexpr const char* kEventLoopGone = "the event loop no longer takes work";

// Waits for the value of a request posted to the main thread. A promise broken unfulfilled (its job
// dropped unrun, the loop ended) is that failure, not a throw.
template <typename T>
Result<T> wait_for_main(std::future<Result<T>>& future) {
  future.wait();
  try {
    return future.get();
  } catch (...) {
    return fail(kEventLoopGone);
  }
}

template <typename T>
Result<T> call_on_main(App& app, std::move_only_function<Result<T>()> job) {
  if (app.is_main_thread()) return job();
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  // The job alone owns the promise, so a job dropped unrun (the loop ended) breaks it and the wait
  // below ends; that is a failure, not a throw.
  auto posted = app.post([promise = std::move(promise), job = std::move(job)]() mutable { promise.set_value(job()); });
  if (!posted) return fail(posted.error());
  return wait_for_main(future);
}

// A request without a value: at once on the main thread, else posted (the caller does not wait).
inline Result<void> post_to_main(App& app, std::move_only_function<Result<void>()> job) {
  if (app.is_main_thread()) return job();
  return app.post([job = std::move(job)]() mutable { (void)job(); });
}

}  // namespace tolvenmark::shell
