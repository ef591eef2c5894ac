/*
 * Managed state is a map from type to shared pointer, guarded by one mutex. PostTarget forwards
 * posts to its App until close clears the pointer.
 */
#include "platform/shell/app.h"

#include "platform/shell/main_thread.h"

namespace tolvenmark::shell {

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  // On a duplicate type, emplace keeps the first value and returns false.
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

bool PostTarget::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return app_ != nullptr && app_->is_main_thread();
}

Result<void> PostTarget::defer(std::move_only_function<void()> job) {
  // The lock is held across the forward, so close waits for this post to finish; after close this
  // fails with kEventLoopGone.
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return fail(kEventLoopGone);
  return app_->defer(std::move(job));
}

void PostTarget::close() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

}  // namespace tolvenmark::shell
