// What a test does to the simulated shell as the user, the system or the machine would (arranged
// failures, monitors, placements, keys, menus, closing, a second launch), and what it reads back.
#include "platform/shell/sim/sim_app.h"
#include "platform/shell/sim/sim_window.h"

namespace tolvenmark::shell::sim {

// A later call for the same label and request replaces the earlier error. An empty label is the
// wildcard that arranged_failure falls back to.
void SimApp::fail_request(std::string_view label, std::string request, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[{std::string(label), std::move(request)}] = std::move(error);
}

// Clears both the request failures and the controller HRESULTs; the request watcher stays in
// place.
void SimApp::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  controller_failures_.clear();
}

// An empty watcher clears it. It is held behind a shared pointer so request_made can copy it under
// the lock and run it after the lock is released, even if a new watcher replaces it meanwhile.
void SimApp::watch_requests_off_main(RequestWatcher watcher) {
  std::lock_guard lock(mutex_);
  request_watcher_ = watcher ? std::make_shared<const RequestWatcher>(std::move(watcher)) : nullptr;
}

// Only requests from other threads reach the watcher; a request made on the main thread returns
// here without calling it.
void SimApp::request_made(std::string_view label, std::string_view request) const {
  if (is_main_thread()) return;
  std::shared_ptr<const RequestWatcher> watcher;
  {
    std::lock_guard lock(mutex_);
    watcher = request_watcher_;
  }
  if (watcher) (*watcher)(label, request);  // outside the lock: it may hold this thread
}

void SimApp::fail_controller(std::string_view label, std::string call, HResult result) {
  std::lock_guard lock(mutex_);
  controller_failures_[{std::string(label), std::move(call)}] = result;
}

// The exact label is tried before the empty one, so a failure arranged for one window wins over
// one arranged for all. E.g. fail_request("", "eval", "a") then fail_request("main", "eval", "b"):
// "main" gets "b", every other window gets "a".
std::optional<std::string> SimApp::arranged_failure(std::string_view label, std::string_view request) const {
  std::lock_guard lock(mutex_);
  for (const auto& key :
       {std::pair{std::string(label), std::string(request)}, std::pair{std::string(), std::string(request)}}) {
    if (auto found = failures_.find(key); found != failures_.end()) return found->second;
  }
  return std::nullopt;
}

// Same lookup order as arranged_failure, over the controller HRESULTs.
std::optional<HResult> SimApp::arranged_hresult(std::string_view label, std::string_view call) const {
  std::lock_guard lock(mutex_);
  for (const auto& key :
       {std::pair{std::string(label), std::string(call)}, std::pair{std::string(), std::string(call)}}) {
    if (auto found = controller_failures_.find(key); found != controller_failures_.end()) return found->second;
  }
  return std::nullopt;
}

void SimApp::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(mutex_);
  options_.monitors = std::move(monitors);
  options_.primary_monitor = primary;
}

std::vector<Monitor> SimApp::monitors_now() const {
  std::lock_guard lock(mutex_);
  return options_.monitors;
}

// An unset primary index, or one at or past the end of the list (e.g. 2 with two monitors), yields
// no primary monitor rather than an out-of-range read.
std::optional<Monitor> SimApp::primary_now() const {
  std::lock_guard lock(mutex_);
  if (!options_.primary_monitor || *options_.primary_monitor >= options_.monitors.size()) return std::nullopt;
  return options_.monitors[*options_.primary_monitor];
}

// An unknown label is ignored. Fullscreen goes through confirm_fullscreen rather than a plain
// field write, unlike the size, position and maximized state.
void SimApp::place_window(std::string_view label, Placement placement) {
  if (auto window = find_window(label)) {
    window->inner = placement.inner_size;
    window->position = placement.outer_position;
    window->maximized = placement.maximized;
    window->confirm_fullscreen(placement.fullscreen);
  }
}

void SimApp::minimize_window(std::string_view label) {
  if (auto window = find_window(label)) window->minimized = true;
}

// Every registered handler runs, in registration order; their results are discarded.
void SimApp::raise_process_failed(std::string_view label, ProcessFailed event) {
  if (auto window = find_window(label)) {
    for (auto& handler : window->controller.process_failed) (void)handler(event);
  }
}

// For an unknown label the event comes back as given, with an empty list of answers.
std::pair<AcceleratorKeyPressed, std::vector<HResult>> SimApp::press_key(std::string_view label,
                                                                         AcceleratorKeyPressed event) {
  std::vector<HResult> answers;
  if (auto window = find_window(label)) {
    for (auto& handler : window->controller.accelerator_keys) answers.push_back(handler(event));
  }
  return {std::move(event), std::move(answers)};
}

void SimApp::activate_menu(std::string_view item_id) {
  if (on_menu_event_) on_menu_event_(*this, item_id);
}

// Submenus and items are walked in order and the first match wins. A disabled submenu hides all
// its items, and the item itself must be enabled with accelerator keys equal to `keys`. Whether
// the menu bar is visible is not checked. Without a menu or a menu handler, no item can take the
// key.
bool SimApp::press_accelerator(std::string_view keys) {
  if (!menu_ || !on_menu_event_) return false;
  for (const auto& submenu : menu_->submenus()) {
    if (!submenu->enabled()) continue;
    for (const auto& item : submenu->items()) {
      if (item->accelerator() && item->accelerator()->keys == keys && item->enabled()) {
        on_menu_event_(*this, item->id());
        return true;
      }
    }
  }
  return false;
}

void SimApp::user_closes(std::string_view label) {
  if (auto window = find_window(label)) destroy_window(window);
}

// The launch is recorded before the handler runs, so it shows in second_instances() even with no
// handler set. The arguments are copied into the record because they are then moved into the
// handler. The lock is released before the handler runs.
void SimApp::launch_second_instance(std::vector<std::string> arguments, std::string working_directory) {
  {
    std::lock_guard lock(mutex_);
    second_instances_.emplace_back(arguments, working_directory);
  }
  const auto& handler = builder_.second_instance_handler();
  if (handler && *handler) (*handler)(*this, std::move(arguments), std::move(working_directory));
}

// An unknown label yields nothing rather than an empty snapshot.
std::optional<WindowSnapshot> SimApp::window(std::string_view label) const {
  auto window = find_window(label);
  if (!window) return std::nullopt;
  return window->snapshot();
}

std::vector<std::string> SimApp::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  // windows_ is an ordered map, so the labels come out sorted.
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::vector<std::string> SimApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

int SimApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::optional<int> SimApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Unlike the other readers this takes no lock: menu_ is main-thread state.
std::shared_ptr<MenuBar> SimApp::menu() const { return menu_; }

std::map<std::string, Placement> SimApp::stored_placements() const {
  std::lock_guard lock(mutex_);
  return stored_placements_;
}

std::vector<std::pair<std::vector<std::string>, std::string>> SimApp::second_instances() const {
  std::lock_guard lock(mutex_);
  return second_instances_;
}

}  // namespace tolvenmark::shell::sim
