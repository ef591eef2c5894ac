#include "platform/shell/app.h"

namespace tolvenmark::shell {

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

}  // namespace tolvenmark::shell
