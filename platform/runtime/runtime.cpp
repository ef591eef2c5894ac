#include "platform/runtime/runtime.h"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "platform/base/process_output.h"
#include "platform/runtime/detail/context.h"
#include "platform/runtime/detail/park.h"
#include "platform/runtime/virtual_clock.h"

namespace tolvenmark::rt {

namespace {

// Runtimes by the address of their io_context, so that a task finds its clock and blocking pool
// from its executor alone.
std::mutex registry_mutex;
std::unordered_map<const void*, Runtime::Impl*> registry;

thread_local const Runtime::Impl* current_worker_of = nullptr;

Lost lost_from(std::exception_ptr error, const char* what_failed) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return Lost{LostReason::Cancelled, "the task was cancelled"};
    return Lost{LostReason::Failed, std::string(what_failed) + e.what()};
  } catch (const std::exception& e) {
    return Lost{LostReason::Failed, std::string(what_failed) + e.what()};
  } catch (...) {
    return Lost{LostReason::Failed, std::string(what_failed) + "unknown exception"};
  }
}

// The completion of a spawned task. Destroyed without being called, it means that the runtime
// dropped the task unfinished.
class SpawnDone {
 public:
  explicit SpawnDone(std::shared_ptr<detail::JoinCore> core) : core_(std::move(core)) {}
  SpawnDone(SpawnDone&& other) noexcept : core_(std::move(other.core_)), called_(other.called_) {
    other.called_ = true;
  }
  SpawnDone& operator=(SpawnDone&&) = delete;
  ~SpawnDone() {
    if (!called_ && core_) core_->finish(Lost{LostReason::ShutDown, "the runtime shut down before the task finished"});
  }

  void operator()(std::exception_ptr error) {
    called_ = true;
    if (core_) {
      core_->finish(error ? std::optional<Lost>(lost_from(error, "the task failed: ")) : std::nullopt);
    } else if (error) {
      Lost lost = lost_from(error, "");
      if (lost.reason == LostReason::Failed) stderr_line("task failed: " + lost.description);
    }
  }

 private:
  std::shared_ptr<detail::JoinCore> core_;
  bool called_ = false;
};

}  // namespace

namespace detail {

Runtime::Impl* runtime_of(const Executor& executor) {
  const void* context = static_cast<asio::execution_context*>(&asio::query(executor, asio::execution::context));
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(context);
  return it == registry.end() ? nullptr : it->second;
}

ParkedList take_all(ParkedList& list) { return std::exchange(list, {}); }

void wake_all(ParkedList parked) {
  for (auto& task : parked) task->wake(std::error_code{});
}

void JoinCore::finish(std::optional<Lost> how) {
  ParkedList waiting;
  {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    lost = std::move(how);
    waiting = take_all(joiners);
  }
  finished_cv.notify_all();
  wake_all(std::move(waiting));
}

void JoinCore::block_until_finished() {
  std::unique_lock lock(mutex);
  finished_cv.wait(lock, [this] { return finished; });
}

Task<void> JoinCore::until_finished() {
  co_await park(mutex, joiners, [this] { return finished; });
}

}  // namespace detail

Runtime::Impl::Impl(RuntimeOptions chosen)
    : options(chosen),
      clock(chosen.clock ? static_cast<const tolvenmark::clock::Clock*>(chosen.clock)
                         : &tolvenmark::clock::system_clock()) {
  if (options.workers == 0) options.workers = 1;
  if (options.blocking_threads == 0) options.blocking_threads = 1;
  keep_running.emplace(context.get_executor());
}

void Runtime::Impl::ensure_started() {
  std::call_once(started, [this] {
    for (std::size_t i = 0; i < options.workers; ++i) {
      workers.emplace_back([this] {
        current_worker_of = this;
        context.run();
      });
    }
  });
}

asio::thread_pool& Runtime::Impl::blocking_pool() {
  std::call_once(blocking_started, [this] { blocking.emplace(options.blocking_threads); });
  return *blocking;
}

void Runtime::Impl::shutdown() {
  if (stopping.exchange(true)) return;
  // Workers first, so that no task runs while the rest is taken down; then the blocking pool (a
  // call in progress finishes, queued ones are dropped and report Lost); then the virtual timers.
  // What is left in the io_context is destroyed with it, which runs the tasks' clean-up.
  keep_running.reset();
  context.stop();
  for (auto& worker : workers) worker.join();
  workers.clear();
  std::call_once(blocking_started, [] {});
  if (blocking) {
    blocking->stop();
    blocking->join();
    blocking.reset();
  }
  if (options.clock) options.clock->drop_timers_of(static_cast<asio::execution_context*>(&context));
}

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  std::lock_guard lock(registry_mutex);
  registry[static_cast<asio::execution_context*>(&impl_->context)] = impl_.get();
}

Runtime::~Runtime() {
  impl_->shutdown();
  {
    std::lock_guard lock(registry_mutex);
    registry.erase(static_cast<asio::execution_context*>(&impl_->context));
  }
  // Destroying the io_context now destroys the unfinished tasks; they may still look up their
  // runtime (and find none) while their clean-up runs.
  impl_.reset();
}

void Runtime::start() { impl_->ensure_started(); }

Executor Runtime::executor() { return asio::make_strand(impl_->context); }

const tolvenmark::clock::Clock& Runtime::clock() const { return *impl_->clock; }

void Runtime::spawn_detached(Task<void> task) { spawn_erased(std::move(task), nullptr); }

void Runtime::spawn_erased(Task<void> task, std::shared_ptr<detail::JoinCore> core) {
  if (impl_->stopping) {
    if (core) core->finish(Lost{LostReason::ShutDown, "the runtime shut down before the task finished"});
    return;
  }
  impl_->ensure_started();
  asio::co_spawn(executor(), std::move(task), SpawnDone(std::move(core)));
}

bool Runtime::post(std::move_only_function<void()> fn) {
  if (impl_->stopping) return false;
  impl_->ensure_started();
  asio::post(impl_->context, std::move(fn));
  return true;
}

bool Runtime::on_worker_thread() { return current_worker_of != nullptr; }

}  // namespace tolvenmark::rt
