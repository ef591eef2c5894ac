// Internal to the simulated shell: one window with its webview and controller.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/sim/sim_app.h"
#include "platform/shell/window.h"

namespace tolvenmark::shell::sim {

// Stands in for the platform webview's controller. Each call first looks up a failure arranged in
// the app for this window and call, and only a call that passes changes the public fields below.
class SimController final : public BrowserController {
 public:
  SimController(SimApp& app, std::string label, std::uint32_t pid) : app_(app), label_(std::move(label)), pid_(pid) {}

  Fallible<std::uint32_t> browser_process_id() override;
  Fallible<> add_navigation_starting(NavigationStartingHandler handler) override;
  Fallible<> add_navigation_completed(NavigationCompletedHandler handler) override;
  Fallible<> add_process_failed(ProcessFailedHandler handler) override;
  Fallible<> add_accelerator_key_pressed(AcceleratorKeyHandler handler) override;
  Fallible<> set_browser_accelerator_keys_enabled(bool enabled) override;
  Fallible<> set_zoom_control_enabled(bool enabled) override;

  // Handlers in the order they were registered, kept public so the simulated app can reach them;
  // snapshot reports only their counts.
  std::vector<NavigationStartingHandler> navigation_starting;
  std::vector<NavigationCompletedHandler> navigation_completed;
  std::vector<ProcessFailedHandler> process_failed;
  std::vector<AcceleratorKeyHandler> accelerator_keys;
  // Empty until a set call succeeds.
  std::optional<bool> accelerator_keys_enabled;
  std::optional<bool> zoom_control_enabled;

 private:
  Fallible<> check(std::string_view call) const;
  SimApp& app_;
  std::string label_;
  std::uint32_t pid_;
};

// Must be owned through a shared_ptr, since every query and request calls shared_from_this to keep
// the window alive in main-thread and deferred jobs.
class SimWindow final : public WebviewWindow, public std::enable_shared_from_this<SimWindow> {
 public:
  SimWindow(SimApp& app, WindowSpec spec, std::uint32_t pid);

  const std::string& label() const override { return label_; }
  Result<bool> is_fullscreen() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<void> set_fullscreen(bool fullscreen) override;
  Result<void> set_inner_size(PhysicalSize size) override;
  Result<void> set_outer_position(PhysicalPosition position) override;
  Result<void> maximize() override;
  Result<void> unminimize() override;
  Result<void> show() override;
  Result<void> set_focus() override;
  Result<void> set_title(std::string title) override;
  Result<void> close() override;
  Result<void> hide_menu() override;
  Result<void> show_menu() override;
  Result<DialogParent> dialog_parent() override;
  Result<std::string> url() override;
  Result<void> navigate(std::string url) override;
  Result<void> reload() override;
  Result<void> eval(std::string script, ScriptResultHandler on_result) override;
  Result<void> with_controller(ControllerJob job) override;

  // Main thread only.
  WindowSnapshot snapshot() const;
  // The window manager's answer: the state changes and the window's hook hears of it.
  void confirm_fullscreen(bool value);
  // The held handlers are destroyed without ever being called.
  void drop_pending_evaluations();

  // Atomic because request reads it on the calling thread before posting, as well as inside the
  // main-thread jobs.
  std::atomic<bool> closed{false};
  // Declared before controller and label_, which the constructor initializes from spec.label;
  // moving spec below them would have them read a moved-from label.
  WindowSpec spec;
  // eval chooses the page script by this URL, and reload navigates to it.
  std::string current_url = "about:blank";
  // Set from spec.inner_size in the constructor; outer_size adds the fixed frame to it.
  PhysicalSize inner{0, 0};
  PhysicalPosition position{100, 100};
  // visible starts true, so show changes nothing on a new window. No request here sets minimized;
  // only maximize and unminimize clear it.
  bool fullscreen = false, maximized = false, minimized = false, visible = true, focused = false;
  // Nothing in this class sets has_menu; while it is false, the menu requests change nothing.
  bool has_menu = false, menu_visible = false;
  std::optional<ServedPage> last_served;
  // Each script in the order its deferred evaluation ran, leaving out those whose window closed
  // first.
  std::vector<std::string> evaluated_scripts;
  // Handlers of no_answer evaluations, held uncalled until drop_pending_evaluations.
  std::vector<ScriptResultHandler> pending_evaluations;
  SimController controller;

 private:
  template <typename T>
  Result<T> query(std::string_view request, std::move_only_function<Result<T>()> job);
  Result<void> request(std::string_view request, std::move_only_function<Result<void>()> job);

  // A copy of spec.label taken at construction; set_title changes spec, and no request here
  // changes the label.
  SimApp& app_;
  std::string label_;
};

}  // namespace tolvenmark::shell::sim
