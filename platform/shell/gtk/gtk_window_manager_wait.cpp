// Waiting on the main thread for the window manager to confirm a placement or a fullscreen switch.
// The wait hands the display's window events (map, configure, state) to GTK and nothing else: the
// page's loads and messages, posted work, input and every other source of the main loop wait until
// the caller has returned. A wait that let the main loop run would run all of those inside the
// caller, for instance inside the setup hook, before it has attached the webview's event handlers.
#include <poll.h>

#include <algorithm>
#include <thread>

#include "platform/shell/gtk/gtk_window.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tolvenmark::shell::gtk {

namespace {

// What the window manager sends about a window's place and state.
bool from_window_manager(const GdkEvent* event) {
  switch (event->type) {
    case GDK_CONFIGURE:
    case GDK_MAP:
    case GDK_UNMAP:
    case GDK_WINDOW_STATE:
    case GDK_PROPERTY_NOTIFY:
    case GDK_VISIBILITY_NOTIFY: return true;
    default: return false;
  }
}

// How long one look at the display waits for it to send something, at most: Xlib may have read
// events into its own queue while it waited for a reply, and then the connection shows nothing new.
constexpr std::int64_t kLookUs = 20'000;

enum class DisplayKind { x11, wayland, other };

DisplayKind kind_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::x11;
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
#endif
  (void)display;
  return DisplayKind::other;
}

// Waits until the display has something to read or `timeout_us` passes; what it sent is then taken
// up by gdk_display_get_event.
void await_display(GdkDisplay* display, DisplayKind kind, std::int64_t timeout_us) {
  const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(timeout_us, 0, kLookUs) / 1000);
  switch (kind) {
    case DisplayKind::x11: {
#ifdef GDK_WINDOWING_X11
      // gdk_display_get_event flushes the requests made so far before it reads.
      pollfd ready{.fd = ConnectionNumber(gdk_x11_display_get_xdisplay(display)), .events = POLLIN, .revents = 0};
      (void)::poll(&ready, 1, timeout_ms);
#endif
      return;
    }
    case DisplayKind::wayland:
      // A round trip reads and dispatches what the compositor has sent into GDK's queue.
      gdk_display_sync(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return;
    case DisplayKind::other: return;
  }
}

}  // namespace

std::int64_t GtkShellWindow::next_confirmation_deadline() const {
  std::int64_t next = G_MAXINT64;
  for (const auto& expected : expected_placement_) next = std::min(next, expected.deadline_us);
  for (const auto& waiter : fullscreen_waiters_) next = std::min(next, waiter.deadline_us);
  return next;
}

void GtkShellWindow::expire_confirmations(std::int64_t now_us) {
  std::vector<std::uint64_t> placements, switches;
  for (const auto& expected : expected_placement_) {
    if (expected.deadline_us <= now_us) placements.push_back(expected.id);
  }
  for (const auto& waiter : fullscreen_waiters_) {
    if (waiter.deadline_us <= now_us) switches.push_back(waiter.id);
  }
  for (auto id : placements) settle_placement(id);
  for (auto id : switches) release_fullscreen_waiters(id);
}

void GtkShellWindow::wait_for_window_manager(const std::function<bool()>& done) {
  GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
  const DisplayKind kind = display ? kind_of(display) : DisplayKind::other;
  if (kind == DisplayKind::other) {
    // A display of another kind has no events of its own to pick out: the loop runs.
    while (!done()) g_main_context_iteration(nullptr, TRUE);
    return;
  }
  auto keep = shared_from_this();
  std::vector<GdkEvent*> held;
  while (!done()) {
    while (GdkEvent* event = gdk_display_get_event(display)) {
      if (from_window_manager(event)) {
        gtk_main_do_event(event);
        gdk_event_free(event);
      } else {
        held.push_back(event);
      }
      if (done()) break;
    }
    // The time limits of the confirmations are timers of the main loop, which does not run here.
    const std::int64_t now = g_get_monotonic_time();
    expire_confirmations(now);
    if (done()) break;
    await_display(display, kind, next_confirmation_deadline() - now);
  }
  // What the display queued meanwhile goes back in the order it came, behind the events held.
  while (GdkEvent* event = gdk_display_get_event(display)) held.push_back(event);
  for (GdkEvent* event : held) {
    gdk_display_put_event(display, event);
    gdk_event_free(event);
  }
}

}  // namespace tolvenmark::shell::gtk
