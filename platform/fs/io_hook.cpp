/*
 * Holds the two process-wide hooks that temporary-file writes consult: one is asked before each
 * step, the other is told after the step succeeds. Each lives in an Installed holder. set swaps a
 * shared pointer under the lock and publishes a flag. get checks that flag before locking, so a
 * process with no hooks never takes the lock.
 */
#include "platform/fs/io_hook.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tolvenmark::fs {

namespace {

// One installed hook: a flag read without the lock, so that a write without hooks pays one load.
template <typename Hook>
class Installed {
 public:
  void set(Hook hook) {
    std::lock_guard lock(mutex_);
    current_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    installed_.store(current_ != nullptr, std::memory_order_release);
  }
  std::shared_ptr<const Hook> get() {
    if (!installed_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mutex_);
    // The returned copy keeps this hook alive while it runs, even if set replaces it meanwhile.
    return current_;
  }

 private:
  std::atomic<bool> installed_{false};
  std::mutex mutex_;
  std::shared_ptr<const Hook> current_;
};

Installed<IoHook> before_step;
Installed<IoDoneHook> after_step;

}  // namespace

void set_io_hook(IoHook hook) { before_step.set(std::move(hook)); }
void set_io_done_hook(IoDoneHook hook) { after_step.set(std::move(hook)); }

int io_hook_verdict(IoStep step, const std::filesystem::path& path) {
  const auto hook = before_step.get();
  return hook ? (*hook)(step, path) : 0;
}

void io_step_done(IoStep step, const std::filesystem::path& path) {
  if (const auto hook = after_step.get()) (*hook)(step, path);
}

}  // namespace tolvenmark::fs
