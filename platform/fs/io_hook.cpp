#include "platform/fs/io_hook.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tolvenmark::fs {

namespace {

std::atomic<bool> installed{false};
std::mutex hook_mutex;
std::shared_ptr<const IoHook> current_hook;

}  // namespace

void set_io_hook(IoHook hook) {
  std::lock_guard lock(hook_mutex);
  current_hook = hook ? std::make_shared<const IoHook>(std::move(hook)) : nullptr;
  installed.store(current_hook != nullptr);
}

int io_hook_verdict(IoStep step, const std::filesystem::path& path) {
  if (!installed.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<const IoHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = current_hook;
  }
  return hook ? (*hook)(step, path) : 0;
}

}  // namespace tolvenmark::fs
