// The controller surface of a webview: the events the program's handlers subscribe to (process
// failures, accelerator keys) and its settings (browser keys, zoom).
#include <unistd.h>

#include "platform/shell/gtk/gtk_window.h"

namespace tolvenmark::shell::gtk {

// Each controller call first checks the window. Once the window is no longer alive, every call
// returns kE_INVALID_STATE and changes nothing.
Fallible<std::uint32_t> GtkController::browser_process_id() {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  // WebKit's UI process plays the part of the browser process.
  return static_cast<std::uint32_t>(::getpid());
}

Fallible<> GtkController::add_navigation_starting(NavigationStartingHandler handler) {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  navigation_starting_.push_back(std::move(handler));
  return {};
}

Fallible<> GtkController::add_navigation_completed(NavigationCompletedHandler handler) {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  navigation_completed_.push_back(std::move(handler));
  return {};
}

// Handlers are only ever appended, so they run in the order they subscribed; no call here removes
// one.
Fallible<> GtkController::add_process_failed(ProcessFailedHandler handler) {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  process_failed_.push_back(std::move(handler));
  return {};
}

Fallible<> GtkController::add_accelerator_key_pressed(AcceleratorKeyHandler handler) {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  accelerator_keys_.push_back(std::move(handler));
  return {};
}

// The flag is only stored here, but WebKit's inspector shortcuts follow it at once through the
// view's settings.
Fallible<> GtkController::set_browser_accelerator_keys_enabled(bool enabled) {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  browser_keys_enabled_ = enabled;
  // WebKitGTK's only shortcuts of its own open the inspector; they follow the developer extras.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(window_.view()), enabled);
  return {};
}

// Turning zoom off resets the current level to 1.0 at once. From then on, on_zoom holds it at that
// level.
Fallible<> GtkController::set_zoom_control_enabled(bool enabled) {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  zoom_enabled_ = enabled;
  if (!enabled) webkit_web_view_set_zoom_level(window_.view(), 1.0);
  return {};
}

// The list is copied before the loop. A handler that subscribes another during the call then
// leaves the iteration intact, and the new handler first sees the next event.
void GtkShellWindow::raise_process_failed(ProcessFailed event) {
  auto handlers = controller_.process_failed_;
  for (auto& handler : handlers) handler(event);
}

// Keys are tracked by hardware keycode, so a release matches its press even if Shift changed the
// keyval in between. Auto-repeated presses of a key already down add no user input.
gboolean GtkShellWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const bool press = event->type == GDK_KEY_PRESS;
  const bool was_down = self->keys_down_.contains(event->hardware_keycode);
  if (press) {
    if (!was_down) ++self->user_inputs_;
    self->keys_down_.insert(event->hardware_keycode);
  } else {
    self->keys_down_.erase(event->hardware_keycode);
  }
  // The input counting above runs for every key event before this return, even when no handler
  // listens.
  if (self->controller_.accelerator_keys_.empty() || !self->view_) return FALSE;
  // Like the browser control the handlers were written for: only keys that reach the page, and
  // only those that can be accelerators (function keys, Escape, combinations with Ctrl, Alt or Super).
  if (gtk_window_get_focus(self->native()) != GTK_WIDGET(self->view_)) return FALSE;
  // Upper-casing makes Ctrl+a and Ctrl+Shift+A give the same virtual key.
  const std::uint32_t key = virtual_key(gdk_keyval_to_upper(event->keyval));
  if (key == 0) return FALSE;
  KeyModifiers modifiers{
      .control = (event->state & GDK_CONTROL_MASK) != 0,
      .shift = (event->state & GDK_SHIFT_MASK) != 0,
      .alt = (event->state & GDK_MOD1_MASK) != 0,
      .left_super = (event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0,
      .right_super = false,
  };
  const bool function_key = (key >= 0x70 && key <= 0x87) || key == 0x1B;
  // For example, Ctrl+S passes on control, and a bare key in the range passes with no modifier. A
  // plain S, or Shift+S, returns FALSE and goes to the page untouched.
  if (!function_key && !modifiers.control && !modifiers.alt && !modifiers.left_super) return FALSE;
  KeyEventKind kind = modifiers.alt ? (press ? KeyEventKind::system_key_down : KeyEventKind::system_key_up)
                                    : (press ? KeyEventKind::key_down : KeyEventKind::key_up);
  // For a press, was_key_down tells a repeat from a first press. A release always reports true.
  AcceleratorKeyPressed args{
      .virtual_key = key, .modifiers = modifiers, .kind = kind, .was_key_down = press ? was_down : true};
  auto handlers = self->controller_.accelerator_keys_;
  for (auto& handler : handlers) handler(args);
  // A handler sets args.handled to keep the key from the page; TRUE stops GTK from passing the
  // event on.
  return args.handled ? TRUE : FALSE;
}

gboolean GtkShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // A double click's second press came with a press of its own already.
  if (event->type == GDK_BUTTON_PRESS) ++static_cast<GtkShellWindow*>(data)->user_inputs_;
  return FALSE;
}

// While zoom control is off, any change of level is undone. The != 1.0 test ends the cycle,
// because the reset notifies again and then finds 1.0.
void GtkShellWindow::on_zoom(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->controller_.zoom_enabled_ && self->view_ && webkit_web_view_get_zoom_level(self->view_) != 1.0) {
    webkit_web_view_set_zoom_level(self->view_, 1.0);
  }
}

// Any reason not listed stays kUnexpected. The signal carries no exit code, so exit_code holds the
// error kE_NOINTERFACE.
void GtkShellWindow::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  std::int32_t why = process_failed_reason::kUnexpected;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: why = process_failed_reason::kCrashed; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: why = process_failed_reason::kOutOfMemory; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: why = process_failed_reason::kTerminated; break;
  }
  self->raise_process_failed({.kind = process_failed_kind::kRenderProcessExited,
                              .reason = why,
                              .exit_code = std::unexpected(kE_NOINTERFACE)});
}

// Only the change to unresponsive raises an event; a return to responsive raises none.
void GtkShellWindow::on_responsive(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->view_ || webkit_web_view_get_is_web_process_responsive(self->view_)) return;
  self->raise_process_failed({.kind = process_failed_kind::kRenderProcessUnresponsive,
                              .reason = process_failed_reason::kUnresponsive,
                              .exit_code = std::unexpected(kE_NOINTERFACE)});
}

}  // namespace tolvenmark::shell::gtk
