/*
 * Runs a job on the runtime's blocking pool and parks the awaiting task until the job has ended.
 * The pool's PoolJob and the waiting task share one BlockingCall, whose mutex guards the stage,
 * the outcome and the parked waiter. PoolJob moves the call from Queued to Running, and finish
 * marks it Finished and wakes the waiter. A cancelled wait marks a still-queued call Abandoned, so
 * the pool skips it.
 */
#include "platform/runtime/blocking.h"

#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "platform/runtime/detail/context.h"
#include "platform/runtime/detail/park.h"

namespace tolvenmark::rt::detail {

namespace {

// A call goes Queued, Running, Finished, or Queued then Abandoned when its waiter is cancelled
// first; an Abandoned call never runs.
enum class Stage { Queued, Running, Finished, Abandoned };

struct BlockingCall {
  std::mutex mutex;
  ParkedList waiting;
  Stage stage = Stage::Queued;
  std::optional<Lost> lost;
  std::move_only_function<void()> job;

  void finish(std::optional<Lost> how) {
    ParkedList woken;
    {
      std::lock_guard lock(mutex);
      // Only the first finish counts, so a late ShutDown report cannot overwrite a real outcome.
      if (stage == Stage::Finished) return;
      stage = Stage::Finished;
      lost = std::move(how);
      woken = take_all(waiting);
    }
    wake_all(std::move(woken));
  }
};

Lost shut_down() { return Lost{LostReason::ShutDown, "the blocking pool shut down before the task ran"}; }

// The pool's side of one call. Dropped unrun (the pool stopped), it reports the call as lost.
class PoolJob {
 public:
  explicit PoolJob(std::shared_ptr<BlockingCall> call) : call_(std::move(call)) {}
  PoolJob(PoolJob&&) noexcept = default;
  PoolJob& operator=(PoolJob&&) = delete;
  // A moved-from job or one that has run holds no call; only a job dropped unrun reports ShutDown.
  ~PoolJob() {
    if (call_) call_->finish(shut_down());
  }

  void operator()() {
    // Moving the call out first keeps the destructor from reporting a call that did run as lost.
    auto call = std::move(call_);
    {
      std::lock_guard lock(call->mutex);
      if (call->stage == Stage::Abandoned) return;
      call->stage = Stage::Running;
    }
    std::optional<Lost> lost;
    try {
      call->job();
    } catch (const std::exception& e) {
      lost = Lost{LostReason::Failed, std::string("the blocking task failed: ") + e.what()};
    } catch (...) {
      lost = Lost{LostReason::Failed, "the blocking task failed"};
    }
    // The function's captures go here, on the pool, and not on whichever thread drops the call.
    call->job = nullptr;
    call->finish(std::move(lost));
  }

 private:
  std::shared_ptr<BlockingCall> call_;
};

}  // namespace

Task<std::optional<Lost>> run_on_blocking_pool(std::move_only_function<void()> job) {
  auto executor = co_await asio::this_coro::executor;
  auto* runtime = runtime_of(executor);
  // Without a live runtime nothing is posted; the call counts as lost to shutdown.
  if (!runtime || runtime->stopping) co_return shut_down();

  auto call = std::make_shared<BlockingCall>();
  call->job = std::move(job);
  asio::post(runtime->blocking_pool(), PoolJob(call));

  bool cancelled = false;
  try {
    // The Finished check runs under the mutex before parking, so a job that ends first is not
    // missed.
    co_await park(call->mutex, call->waiting, [&] { return call->stage == Stage::Finished; });
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  // A queued call becomes Abandoned; a running one finishes on the pool with its result discarded;
  // an already Finished call falls through and returns its real outcome.
  if (cancelled) {
    std::lock_guard lock(call->mutex);
    if (call->stage == Stage::Queued) call->stage = Stage::Abandoned;
    if (call->stage != Stage::Finished)
      co_return Lost{LostReason::Cancelled, "the blocking task was cancelled"};
  }
  std::lock_guard lock(call->mutex);
  co_return call->lost;
}

}  // namespace tolvenmark::rt::detail
