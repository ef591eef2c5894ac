/*
 * Shares one WatchState, holding a boolean, a version counter and a setter_gone flag under a
 * single mutex, between one WatchSetter and its Watchers. Each set raises the version and each
 * drop marks setter_gone, and both then go through publish to wake the parked watchers. A Watcher
 * keeps the version it last saw, so changed() ends even for a change that came before the wait
 * began.
 */
#include "platform/runtime/watch.h"

#include "platform/runtime/detail/park.h"

namespace tolvenmark::rt {

namespace detail {

void WatchState::publish(std::unique_lock<std::mutex>& lock) {
  ParkedList waiting = take_all(watchers);
  // The watcher list is taken while the lock is held, so a watcher parking after the change is not
  // lost; the wake-up itself runs with the mutex released.
  lock.unlock();
  wake_all(std::move(waiting));
}

}  // namespace detail

WatchSetter::WatchSetter(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}

WatchSetter& WatchSetter::operator=(WatchSetter&& other) noexcept {
  if (this != &other) {
    // The old cell's watchers get SetterDropped before this setter takes over the other cell.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchSetter::~WatchSetter() { drop(); }

void WatchSetter::set(bool value) {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->value = value;
  ++state_->version;
  state_->publish(lock);
}

void WatchSetter::drop() {
  if (!state_) return;
  // Clearing state_ first makes a later drop, such as the destructor after a move, return at once.
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  state->setter_gone = true;
  state->publish(lock);
}

Watcher::Watcher(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  // Starting at the current version keeps earlier sets from firing this watcher.
  seen_version_ = state_->version;
}

Task<WatchFired> Watcher::changed() {
  // This copy keeps the state alive while the coroutine is suspended.
  auto state = state_;
  co_await detail::park(state->mutex, state->watchers,
                        [&] { return state->version != seen_version_ || state->setter_gone; });
  std::lock_guard lock(state->mutex);
  // A set wins over a drop: seen 2 and version 3 gives Set and stores 3, so a further call with
  // the setter gone gives SetterDropped.
  if (state->version != seen_version_) {
    seen_version_ = state->version;
    co_return WatchFired::Set;
  }
  co_return WatchFired::SetterDropped;
}

bool Watcher::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

std::pair<WatchSetter, Watcher> make_watch_cell(bool initial) {
  auto state = std::make_shared<detail::WatchState>();
  state->value = initial;
  Watcher watcher(state);
  return {WatchSetter(std::move(state)), std::move(watcher)};
}

}  // namespace tolvenmark::rt
