#include "src/windows/webview_events.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/base/process_output.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"
#include "src/recovery/recovery.h"
#include "src/runtime_log/runtime_log.h"
#include "src/windows/fullscreen.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::windows {

using runtime_log::Details;
using runtime_log::record_event;

namespace {


// Writes the value when the shell delivered it and a null when reading it failed, so the recorded
// event keeps the same members either way.
template <typename T>
void add_or_null(Details& details, std::string name, const shell::Fallible<T>& value) {
  if (value) {
    details.add(std::move(name), *value);
  } else {
    details.add(std::move(name), nullptr);
  }
}

// The kinds that end the page's browser or renderer process. For the main window, only these start
// the recovery task.
bool fails_the_main_page(std::int32_t kind) {
  return kind == shell::process_failed_kind::kBrowserProcessExited ||
         kind == shell::process_failed_kind::kRenderProcessExited ||
         kind == shell::process_failed_kind::kRenderProcessUnresponsive;
}

}  // namespace

// Each registration that fails records "event-listener-failed" with its HRESULT and stops.
// Handlers after a failed one are then never added.
void attach_webview_event_handlers(shell::App& app, std::string label, shell::BrowserController& controller) {
  // Captures app and label by reference; it is only called inside this function, while both are
  // alive.
  auto listener_failed = [&](shell::HResult result) {
    record_event(app, label, "event-listener-failed", Details().add("hresult", result));
  };
  // If the process id cannot be read, no handler is registered at all.
  auto pid = controller.browser_process_id();
  if (!pid) return listener_failed(pid.error());
  record_event(app, label, "webview-attached", Details().add("browserPid", *pid));

  shell::App* handle = &app;
  // Each handler copies the label and keeps a raw App pointer, so the App must outlive the
  // controller's handlers.
  auto starting = controller.add_navigation_starting([handle, label](const shell::NavigationStarting& event) {
    return on_navigation_starting(*handle, label, event);
  });
  if (!starting) return listener_failed(starting.error());
  auto completed = controller.add_navigation_completed([handle, label](const shell::NavigationCompleted& event) {
    return on_navigation_completed(*handle, label, event);
  });
  if (!completed) return listener_failed(completed.error());
  auto failed = controller.add_process_failed(
      [handle, label](const shell::ProcessFailed& event) { return on_process_failed(*handle, label, event); });
  if (!failed) return listener_failed(failed.error());
}

void configure_webview_settings(shell::App& app, shell::BrowserController& controller) {
  shell::App* handle = &app;
  // The steps run in order and stop at the first failure, which is then the one reported. For
  // example, if disabling zoom fails, the F11 handler is never installed.
  shell::Fallible<> step = controller.set_browser_accelerator_keys_enabled(false);
  if (step) step = controller.set_zoom_control_enabled(false);
  if (step) {
    step = controller.add_accelerator_key_pressed(
        [handle](shell::AcceleratorKeyPressed& event) { return on_accelerator_key(*handle, event); });
  }
  if (step) return;
  record_event(app, kMainWindow, "webview-settings-failed", Details().add("hresult", step.error()));
  stderr_line(fmt::format("{}{}", kWebviewSettingsFailed, shell::describe_hresult(step.error())));
  // The recovery task runs detached, so this handler returns without waiting for it.
  app.runtime().spawn_detached(recovery::recovery_task(app));
}

shell::HResult on_navigation_starting(shell::App& app, std::string_view label, const shell::NavigationStarting& event) {
  // An unreadable field makes its HRESULT the handler's result, and the event is not recorded. The
  // same holds for the other two handlers.
  if (!event.navigation_id) return event.navigation_id.error();
  if (!event.is_redirected) return event.is_redirected.error();
  record_event(app, label, "navigation-started",
               Details().add("navigationId", *event.navigation_id).add("redirected", *event.is_redirected));
  return shell::kS_OK;
}

shell::HResult on_navigation_completed(shell::App& app, std::string_view label,
                                       const shell::NavigationCompleted& event) {
  if (!event.navigation_id) return event.navigation_id.error();
  if (!event.is_success) return event.is_success.error();
  if (!event.web_error_status) return event.web_error_status.error();
  Details details;
  details.add("navigationId", *event.navigation_id)
      .add("success", *event.is_success)
      .add("webErrorStatus", *event.web_error_status);
  // The HTTP status is the one field here that may be missing; the event is still recorded, with a
  // null for it.
  add_or_null(details, "httpStatus", event.http_status_code);
  record_event(app, label, "navigation-completed", details);
  return shell::kS_OK;
}

shell::HResult on_process_failed(shell::App& app, std::string_view label, const shell::ProcessFailed& event) {
  if (!event.kind) return event.kind.error();
  Details details;
  details.add("kind", *event.kind);
  add_or_null(details, "reason", event.reason);
  add_or_null(details, "exitCode", event.exit_code);
  record_event(app, label, "process-failed", details);
  // Frames, the GPU and helper processes come back by themselves; the library window has no
  // supervision to rescue.
  if (label == kMainWindow && fails_the_main_page(*event.kind)) {
    app.runtime().spawn_detached(recovery::recovery_task(app));
  }
  return shell::kS_OK;
}

Result<void> attach_webview(shell::App& app, shell::WebviewWindow& webview) {
  shell::App* handle = &app;
  return webview.with_controller(
      [handle, label = webview.label()](shell::BrowserController& controller) {
        attach_webview_event_handlers(*handle, label, controller);
      });
}

Result<void> attach_main_webview(shell::App& app, shell::WebviewWindow& main) {
  // Attachment comes first. If its request is refused, the settings job is never handed to the
  // controller.
  TM_TRY_VOID(attach_webview(app, main));
  shell::App* handle = &app;
  return main.with_controller(
      [handle](shell::BrowserController& controller) { configure_webview_settings(*handle, controller); });
}

}  // namespace tolvenmark::windows
