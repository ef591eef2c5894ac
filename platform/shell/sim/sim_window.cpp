/*
 * Carries out the window interface against a simulated app instead of a desktop. Every query and
 * request first reports itself to SimApp and may meet a failure arranged there for this window's
 * label. If none is arranged, it runs as a job on the main thread, where it reads or changes the
 * window's plain fields. Queries wait for the job's value through call_on_main, while requests are
 * posted through post_to_main. What a desktop or browser would do later (a fullscreen
 * confirmation, a navigation, a script evaluation) goes through SimApp::defer, so its effects and
 * hooks come on a later turn. SimController keeps what jobs hand it, and snapshot copies the whole
 * state.
 */
#include "platform/shell/sim/sim_window.h"

#include <algorithm>
#include <cmath>

#include "platform/shell/main_thread.h"
#include "platform/shell/origins.h"

namespace tolvenmark::shell::sim {

namespace {
// The frame a desktop puts around the client area: outer = inner + frame.
constexpr std::uint32_t kFrameWidth = 16;
constexpr std::uint32_t kFrameHeight = 39;
}  // namespace

// Looks up the failure the app has arranged for this window's label and this call; when there is
// one, the call fails with it and the caller leaves the controller unchanged.
Fallible<> SimController::check(std::string_view call) const {
  if (auto failure = app_.arranged_hresult(label_, call)) return std::unexpected(*failure);
  return {};
}

// Fails like any other call when a failure is arranged for it; otherwise answers with the pid
// given at construction.
Fallible<std::uint32_t> SimController::browser_process_id() {
  if (auto failed = check("browser_process_id"); !failed) return std::unexpected(failed.error());
  return pid_;
}

// Each add_ call appends its handler only when the check passes and returns the check's own
// result, so a failed registration leaves the handler list, and the count snapshot reports, as it
// was.
Fallible<> SimController::add_navigation_starting(NavigationStartingHandler handler) {
  auto ok = check("add_navigation_starting");
  if (ok) navigation_starting.push_back(std::move(handler));
  return ok;
}

Fallible<> SimController::add_navigation_completed(NavigationCompletedHandler handler) {
  auto ok = check("add_navigation_completed");
  if (ok) navigation_completed.push_back(std::move(handler));
  return ok;
}

Fallible<> SimController::add_process_failed(ProcessFailedHandler handler) {
  auto ok = check("add_process_failed");
  if (ok) process_failed.push_back(std::move(handler));
  return ok;
}

Fallible<> SimController::add_accelerator_key_pressed(AcceleratorKeyHandler handler) {
  auto ok = check("add_accelerator_key_pressed");
  if (ok) accelerator_keys.push_back(std::move(handler));
  return ok;
}

// The setting stays an empty optional until a call succeeds, so snapshot can tell "never set"
// apart from an explicit false.
Fallible<> SimController::set_browser_accelerator_keys_enabled(bool enabled) {
  auto ok = check("set_browser_accelerator_keys_enabled");
  if (ok) accelerator_keys_enabled = enabled;
  return ok;
}

Fallible<> SimController::set_zoom_control_enabled(bool enabled) {
  auto ok = check("set_zoom_control_enabled");
  if (ok) zoom_control_enabled = enabled;
  return ok;
}

// spec is declared before controller and label_, so both read the label from the moved-in spec
// rather than from the moved-from argument. The logical size becomes physical pixels at scale 1 by
// rounding: 800.4 x 600.6 becomes 800 x 601.
SimWindow::SimWindow(SimApp& app, WindowSpec spec_, std::uint32_t pid)
    : spec(std::move(spec_)), controller(app, spec.label, pid), app_(app), label_(spec.label) {
  inner = PhysicalSize{static_cast<std::uint32_t>(std::lround(spec.inner_size.width)),
                       static_cast<std::uint32_t>(std::lround(spec.inner_size.height))};
}

// The request is recorded, and any arranged failure returned, on the caller's thread before any
// main-thread work. The job holds a shared pointer, so the window outlives the job even if the app
// drops it meanwhile; the window must therefore already be owned by a shared_ptr.
template <typename T>
Result<T> SimWindow::query(std::string_view request_name, std::move_only_function<Result<T>()> job) {
  app_.request_made(label_, request_name);
  if (auto failure = app_.arranged_failure(label_, request_name)) return fail(*failure);
  auto self = shared_from_this();
  return call_on_main<T>(app_, [self, job = std::move(job)]() mutable -> Result<T> {
    // The window may have been closed after the caller asked and before the main thread ran the
    // job.
    if (self->closed) return fail("window " + self->label_ + " is gone");
    return job();
  });
}

// Unlike query, this also checks closed on the caller's thread, so a request to a closed window
// fails at once instead of being posted. The check inside the job covers a close that comes after
// posting.
Result<void> SimWindow::request(std::string_view request_name, std::move_only_function<Result<void>()> job) {
  app_.request_made(label_, request_name);
  if (auto failure = app_.arranged_failure(label_, request_name)) return fail(*failure);
  if (closed) return fail("window " + label_ + " is gone");
  auto self = shared_from_this();
  return post_to_main(app_, [self, job = std::move(job)]() mutable -> Result<void> {
    if (self->closed) return fail("window " + self->label_ + " is gone");
    return job();
  });
}

Result<bool> SimWindow::is_fullscreen() {
  return query<bool>("is_fullscreen", [this] { return Result<bool>(fullscreen); });
}
Result<bool> SimWindow::is_maximized() {
  return query<bool>("is_maximized", [this] { return Result<bool>(maximized); });
}
Result<bool> SimWindow::is_minimized() {
  return query<bool>("is_minimized", [this] { return Result<bool>(minimized); });
}
Result<bool> SimWindow::is_visible() { return query<bool>("is_visible", [this] { return Result<bool>(visible); }); }

Result<PhysicalSize> SimWindow::inner_size() {
  return query<PhysicalSize>("inner_size", [this] { return Result<PhysicalSize>(inner); });
}

// Example: an inner size of 800 x 600 gives an outer size of 816 x 639.
Result<PhysicalSize> SimWindow::outer_size() {
  return query<PhysicalSize>("outer_size", [this] {
    return Result<PhysicalSize>(PhysicalSize{inner.width + kFrameWidth, inner.height + kFrameHeight});
  });
}

Result<PhysicalPosition> SimWindow::outer_position() {
  return query<PhysicalPosition>("outer_position", [this] { return Result<PhysicalPosition>(position); });
}

// The simulation has no scaling, so physical and logical pixels are the same.
Result<double> SimWindow::scale_factor() { return query<double>("scale_factor", [] { return Result<double>(1.0); }); }

Result<std::vector<Monitor>> SimWindow::available_monitors() {
  return query<std::vector<Monitor>>("available_monitors",
                                     [this] { return Result<std::vector<Monitor>>(app_.monitors_now()); });
}

Result<std::optional<Monitor>> SimWindow::primary_monitor() {
  return query<std::optional<Monitor>>("primary_monitor",
                                       [this] { return Result<std::optional<Monitor>>(app_.primary_now()); });
}

// The request succeeds once the deferral is accepted. is_fullscreen keeps the old value until the
// deferred confirmation runs, and a window closed by then is not changed.
Result<void> SimWindow::set_fullscreen(bool value) {
  return request("set_fullscreen", [this, value] {
    // The window manager answers on a later turn of the loop; until then the window is as it was.
    auto self = shared_from_this();
    return app_.defer([self, value] {
      if (!self->closed) self->confirm_fullscreen(value);
    });
  });
}

// Asking for the current state changes nothing and calls no hook, so the hook hears only of real
// changes.
void SimWindow::confirm_fullscreen(bool value) {
  if (fullscreen == value) return;
  fullscreen = value;
  if (spec.on_fullscreen_changed) spec.on_fullscreen_changed(*this, value);
}

Result<void> SimWindow::set_inner_size(PhysicalSize size) {
  // The fullscreen check is made when the job runs on the main thread. Otherwise the size is
  // clamped to the rounded minimum: 300 x 200 with a minimum of 400.2 x 300.7 becomes 400 x 301.
  // Any accepted resize ends the maximized state.
  return request("set_inner_size", [this, size] {
    // A window manager keeps a fullscreen window at the monitor's size and forgets the request.
    if (fullscreen) return Result<void>();
    inner = size;
    if (spec.min_inner_size) {
      inner.width = std::max(inner.width, static_cast<std::uint32_t>(std::lround(spec.min_inner_size->width)));
      inner.height = std::max(inner.height, static_cast<std::uint32_t>(std::lround(spec.min_inner_size->height)));
    }
    maximized = false;
    return Result<void>();
  });
}

Result<void> SimWindow::set_outer_position(PhysicalPosition value) {
  // Ignored while fullscreen, like a resize; any accepted move ends the maximized state.
  return request("set_outer_position", [this, value] {
    if (fullscreen) return Result<void>();
    position = value;
    maximized = false;
    return Result<void>();
  });
}

Result<void> SimWindow::maximize() {
  // Maximizing also ends the minimized state; it changes neither the stored size nor the position.
  return request("maximize", [this] {
    maximized = true;
    minimized = false;
    return Result<void>();
  });
}

Result<void> SimWindow::unminimize() {
  return request("unminimize", [this] {
    minimized = false;
    return Result<void>();
  });
}

Result<void> SimWindow::show() {
  return request("show", [this] {
    visible = true;
    return Result<void>();
  });
}

Result<void> SimWindow::set_focus() {
  // Clears focus on every window the app lists, this one included, and then sets it here, so among
  // the listed windows only this one ends up focused.
  return request("set_focus", [this] {
    for (const auto& other : app_.window_labels()) {
      if (auto window = app_.find_window(other)) window->focused = false;
    }
    focused = true;
    return Result<void>();
  });
}

// The title is kept in spec, where snapshot reads it.
Result<void> SimWindow::set_title(std::string title) {
  return request("set_title", [this, title = std::move(title)]() mutable {
    spec.title = std::move(title);
    return Result<void>();
  });
}

// The window hands itself to the app for destruction through a shared pointer, from inside the
// main-thread job.
Result<void> SimWindow::close() {
  return request("close", [this] {
    app_.destroy_window(shared_from_this());
    return Result<void>();
  });
}

Result<void> SimWindow::hide_menu() {
  return request("hide_menu", [this] {
    // Without a menu, both menu requests succeed and change nothing.
    if (has_menu) menu_visible = false;
    return Result<void>();
  });
}

Result<void> SimWindow::show_menu() {
  return request("show_menu", [this] {
    if (has_menu) menu_visible = true;
    return Result<void>();
  });
}

Result<DialogParent> SimWindow::dialog_parent() {
  return query<DialogParent>("dialog_parent", [this] {
    // The window object's own address serves as the handle that goes with the label.
    return Result<DialogParent>(DialogParent{label_, reinterpret_cast<std::uintptr_t>(this)});
  });
}

Result<std::string> SimWindow::url() {
  return query<std::string>("url", [this] { return Result<std::string>(current_url); });
}

Result<void> SimWindow::navigate(std::string target) {
  // The navigation and its hooks are deferred to app_.navigate_now on a later turn, so navigate
  // returns before the URL changes.
  return request("navigate", [this, target = std::move(target)]() mutable {
    // A browser starts a navigation asynchronously: the hooks run after this request returns.
    auto self = shared_from_this();
    return app_.defer(
        [self, target = std::move(target)]() mutable { self->app_.navigate_now(self, std::move(target)); });
  });
}

Result<void> SimWindow::reload() {
  return request("reload", [this] {
    auto self = shared_from_this();
    // current_url is read when the deferred job runs, not when reload was asked, so a navigation
    // that lands in between is the one reloaded.
    return app_.defer([self] { self->app_.navigate_now(self, self->current_url); });
  });
}

// The evaluation runs on a later turn. If the window is closed by then, the handler is destroyed
// without being called. Otherwise the script is recorded, and the page script for the current URL
// decides the reply; without one, or without its on_eval, the reply is the JSON value null.
Result<void> SimWindow::eval(std::string script, ScriptResultHandler on_result) {
  return request("eval", [this, script = std::move(script), on_result = std::move(on_result)]() mutable {
    auto self = shared_from_this();
    return app_.defer([self, script = std::move(script), on_result = std::move(on_result)]() mutable {
      if (self->closed) return;  // the handler is dropped
      self->evaluated_scripts.push_back(script);
      const PageScript* page = self->app_.page_for(self->current_url);
      EvalReply reply = page && page->on_eval ? page->on_eval(script) : EvalReply::value("null");
      // answer calls the handler now. no_answer keeps it in pending_evaluations until
      // drop_pending_evaluations destroys it. drop never calls it.
      switch (reply.kind) {
        case EvalReply::Kind::answer:
          on_result(std::move(reply.json));
          break;
        case EvalReply::Kind::no_answer:
          self->pending_evaluations.push_back(std::move(on_result));
          break;
        case EvalReply::Kind::drop:
          break;
      }
    });
  });
}

Result<void> SimWindow::with_controller(ControllerJob job) {
  // The job runs with the simulated controller inside the main-thread job; the result tells only
  // whether the request was accepted.
  return request("with_controller", [this, job = std::move(job)]() mutable {
    job(controller);
    return Result<void>();
  });
}

void SimWindow::drop_pending_evaluations() {
  // Takes the handlers out first and clears the moved-from member to a known empty state. The
  // taken handlers are then destroyed, uncalled, when dropped leaves scope.
  auto dropped = std::move(pending_evaluations);
  pending_evaluations.clear();
}

// Copies the state as it is now, with the controller's registered handlers reduced to counts. The
// fields are plain and the jobs change them on the main thread, which is why this is main-thread
// only.
WindowSnapshot SimWindow::snapshot() const {
  WindowSnapshot out;
  out.label = label_;
  out.url = current_url;
  out.title = spec.title;
  out.requested_inner_size = spec.inner_size;
  out.min_inner_size = spec.min_inner_size;
  out.inner_size = inner;
  out.outer_position = position;
  out.fullscreen = fullscreen;
  out.maximized = maximized;
  out.minimized = minimized;
  out.visible = visible;
  out.focused = focused;
  out.has_menu = has_menu;
  out.menu_visible = menu_visible;
  out.initialization_scripts = spec.initialization_scripts;
  out.data_directory = spec.data_directory;
  out.browser_accelerator_keys_enabled = controller.accelerator_keys_enabled;
  out.zoom_control_enabled = controller.zoom_control_enabled;
  out.last_served = last_served;
  out.evaluated_scripts = evaluated_scripts;
  out.navigation_starting_handlers = controller.navigation_starting.size();
  out.navigation_completed_handlers = controller.navigation_completed.size();
  out.process_failed_handlers = controller.process_failed.size();
  out.accelerator_key_handlers = controller.accelerator_keys.size();
  return out;
}

}  // namespace tolvenmark::shell::sim
