// Watch cell: one boolean with a setting side and any number of watchers, the cancel signal of a
// map load. Setting it (to any value) or dropping the setting side fires every watcher; a watcher
// that comes to wait after the fact still sees it. Usable from any thread.
//
//   auto [cancel, cancelled] = tolvenmark::rt::make_watch_cell();
//   requests.emplace(id, std::move(cancel));        // cancel_map_asset: requests.at(id).set(true)
//   auto outcome = co_await tolvenmark::rt::race(work(), cancelled.changed());
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/detail/parked.h"
#include "platform/runtime/task.h"

namespace tolvenmark::rt {

enum class WatchFired {
  Set,            // the setting side set a value
  SetterDropped,  // the setting side is gone; every later wait ends at once with this too
};

namespace detail {

struct WatchState {
  std::mutex mutex;
  ParkedList watchers;
  bool value = false;
  std::uint64_t version = 0;  // raised by every set
  bool setter_gone = false;

  void publish(std::unique_lock<std::mutex>& lock);
};

}  // namespace detail

class WatchSetter {
 public:
  explicit WatchSetter(std::shared_ptr<detail::WatchState> state);
  WatchSetter(WatchSetter&&) noexcept = default;
  WatchSetter& operator=(WatchSetter&& other) noexcept;
  ~WatchSetter();

  void set(bool value);

 private:
  void drop();
  std::shared_ptr<detail::WatchState> state_;
};

class Watcher {
 public:
  explicit Watcher(std::shared_ptr<detail::WatchState> state);

  // Ends when a value was set since this watcher last saw one (or since it was made), or when
  // the setting side is gone.
  Task<WatchFired> changed();

  bool value() const;

 private:
  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_version_ = 0;
};

std::pair<WatchSetter, Watcher> make_watch_cell(bool initial = false);

}  // namespace tolvenmark::rt
