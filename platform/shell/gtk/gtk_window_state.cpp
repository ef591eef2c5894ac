// Window state: placement kept for the window-position store, monitors, sizes and positions,
// maximize and fullscreen as the window manager confirms them, and the menu bar.
#include <algorithm>
#include <chrono>
#include <future>

#include "platform/shell/gtk/gtk_window.h"
#include "platform/shell/main_thread.h"

namespace tolvenmark::shell::gtk {

namespace {

// The window with its decorations, in logical pixels. Before it is realised there are no
// decorations to add, and GTK's own size and position stand for it.
GdkRectangle outer_frame(GtkWindow* window) {
  GdkRectangle frame{};
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(native, &frame);
  } else {
    gtk_window_get_size(window, &frame.width, &frame.height);
    gtk_window_get_position(window, &frame.x, &frame.y);
  }
  return frame;
}

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  auto physical = [scale](int value) { return static_cast<std::int32_t>(value * scale); };
  auto extent = [scale](int value) { return static_cast<std::uint32_t>(std::max(0, value * scale)); };
  return Monitor{
      .name = model ? model : "",
      .size = {extent(geometry.width), extent(geometry.height)},
      .position = {physical(geometry.x), physical(geometry.y)},
      .scale_factor = static_cast<double>(scale),
      .work_area = {{physical(work.x), physical(work.y)}, {extent(work.width), extent(work.height)}},
  };
}

}  // namespace

double GtkShellWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

void GtkShellWindow::restore_placement() {
  auto* store = app_.window_store();
  if (!store) return;
  auto saved = store->restored(label_);
  if (!saved) return;
  placement_ = *saved;
  if (saved->width > 0 && saved->height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(saved->width),
                                static_cast<int>(saved->height));
    gtk_window_move(GTK_WINDOW(window_), saved->x, saved->y);
  }
  if (saved->maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (saved->fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
}

void GtkShellWindow::track_placement() {
  if (!window_ || !gtk_widget_get_realized(window_)) return;
  const bool maximized = state_ & GDK_WINDOW_STATE_MAXIMIZED;
  const bool fullscreen = state_ & GDK_WINDOW_STATE_FULLSCREEN;
  // Size and position are kept from the last time the window was neither maximized nor fullscreen,
  // so that leaving either state after a restart returns to the windowed placement.
  if (!maximized && !fullscreen && !(state_ & GDK_WINDOW_STATE_ICONIFIED)) {
    auto size = inner_size();
    auto position = outer_position();
    if (size && position && size->width > 0 && size->height > 0) {
      placement_.width = size->width;
      placement_.height = size->height;
      placement_.x = position->x;
      placement_.y = position->y;
    }
  }
  placement_.maximized = maximized;
  placement_.fullscreen = fullscreen;
  if (auto* store = app_.window_store(); store && placement_.width > 0) store->remember(label_, placement_);
}

std::vector<Monitor> GtkShellWindow::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  }
  return out;
}

Result<bool> GtkShellWindow::is_fullscreen() {
  return query<bool>([](GtkShellWindow& w) -> Result<bool> { return bool(w.state_ & GDK_WINDOW_STATE_FULLSCREEN); });
}

Result<bool> GtkShellWindow::is_maximized() {
  return query<bool>([](GtkShellWindow& w) -> Result<bool> { return bool(gtk_window_is_maximized(w.native())); });
}

Result<bool> GtkShellWindow::is_minimized() {
  return query<bool>([](GtkShellWindow& w) -> Result<bool> { return bool(w.state_ & GDK_WINDOW_STATE_ICONIFIED); });
}

Result<PhysicalSize> GtkShellWindow::inner_size() {
  return query<PhysicalSize>([](GtkShellWindow& w) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    gtk_window_get_size(w.native(), &width, &height);
    double s = w.scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * s),
                        static_cast<std::uint32_t>(std::max(0, height) * s)};
  });
}

Result<PhysicalSize> GtkShellWindow::outer_size() {
  return query<PhysicalSize>([](GtkShellWindow& w) -> Result<PhysicalSize> {
    const GdkRectangle frame = outer_frame(w.native());
    double s = w.scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width) * s),
                        static_cast<std::uint32_t>(std::max(0, frame.height) * s)};
  });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
  return query<PhysicalPosition>([](GtkShellWindow& w) -> Result<PhysicalPosition> {
    const GdkRectangle frame = outer_frame(w.native());
    double s = w.scale();
    return PhysicalPosition{static_cast<std::int32_t>(frame.x * s), static_cast<std::int32_t>(frame.y * s)};
  });
}

Result<double> GtkShellWindow::scale_factor() {
  return query<double>([](GtkShellWindow& w) -> Result<double> { return w.scale(); });
}

Result<std::vector<Monitor>> GtkShellWindow::available_monitors() {
  return query<std::vector<Monitor>>([](GtkShellWindow& w) -> Result<std::vector<Monitor>> { return w.monitors(); });
}

Result<std::optional<Monitor>> GtkShellWindow::primary_monitor() {
  return query<std::optional<Monitor>>([](GtkShellWindow& w) -> Result<std::optional<Monitor>> {
    GdkMonitor* primary = gdk_display_get_primary_monitor(gtk_widget_get_display(w.window_));
    if (!primary) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_of(primary));
  });
}

// The window manager switches fullscreen in its own time; until it confirms, the window still reads
// as before, and a caller that goes on at once (hides the menu bar, restores the windowed placement,
// checks the monitors) would act on the old state. So the request returns once the switch is
// confirmed, or once the window manager has let kFullscreenConfirmLimit pass without an answer (there
// may be none). On the main thread the loop runs meanwhile, as it does under a modal dialog.
Result<void> GtkShellWindow::set_fullscreen(bool fullscreen) {
  auto confirmed = std::make_shared<std::promise<void>>();
  auto done = confirmed->get_future();
  // Only the request holds the promise: a request the ending loop drops breaks it, and the wait ends.
  TM_TRY_VOID(request([fullscreen, confirmed = std::move(confirmed)](GtkShellWindow& w) mutable -> Result<void> {
    const bool now = w.state_ & GDK_WINDOW_STATE_FULLSCREEN;
    if (fullscreen) {
      gtk_window_fullscreen(w.native());
    } else {
      gtk_window_unfullscreen(w.native());
    }
    if (now == fullscreen || !gtk_widget_get_mapped(w.window_)) {
      confirmed->set_value();
      return {};
    }
    w.await_fullscreen(fullscreen, [confirmed] { confirmed->set_value(); });
    return {};
  }));
  if (app_.is_main_thread()) {
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  } else {
    done.wait();
  }
  return {};
}

void GtkShellWindow::await_fullscreen(bool fullscreen, std::move_only_function<void()> on_confirmed) {
  const std::uint64_t id = ++last_fullscreen_waiter_;
  fullscreen_waiters_.push_back({id, fullscreen, std::move(on_confirmed)});
  struct Limit {
    std::weak_ptr<GtkShellWindow> window;
    std::uint64_t id;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFullscreenConfirmLimit,
      [](gpointer data) -> gboolean {
        auto* limit = static_cast<Limit*>(data);
        if (auto window = limit->window.lock()) window->release_fullscreen_waiters(limit->id);
        return G_SOURCE_REMOVE;
      },
      new Limit{weak_from_this(), id}, [](gpointer data) { delete static_cast<Limit*>(data); });
}

// Answers the waiters whose state has come, and the one numbered `expired` whatever the state.
void GtkShellWindow::release_fullscreen_waiters(std::uint64_t expired) {
  const bool now = state_ & GDK_WINDOW_STATE_FULLSCREEN;
  std::vector<FullscreenWaiter> due;
  std::erase_if(fullscreen_waiters_, [&](FullscreenWaiter& waiter) {
    if (waiter.id != expired && expired != kAllWaiters && waiter.fullscreen != now) return false;
    due.push_back(std::move(waiter));
    return true;
  });
  for (auto& waiter : due) waiter.on_confirmed();
}

Result<void> GtkShellWindow::set_inner_size(PhysicalSize size) {
  return request([size](GtkShellWindow& w) -> Result<void> {
    double s = w.scale();
    gtk_window_resize(w.native(), std::max(1, static_cast<int>(size.width / s)),
                      std::max(1, static_cast<int>(size.height / s)));
    return {};
  });
}

Result<void> GtkShellWindow::set_outer_position(PhysicalPosition position) {
  return request([position](GtkShellWindow& w) -> Result<void> {
    double s = w.scale();
    gtk_window_move(w.native(), static_cast<int>(position.x / s), static_cast<int>(position.y / s));
    return {};
  });
}

Result<void> GtkShellWindow::maximize() {
  return request([](GtkShellWindow& w) -> Result<void> {
    gtk_window_maximize(w.native());
    return {};
  });
}

Result<void> GtkShellWindow::unminimize() {
  return request([](GtkShellWindow& w) -> Result<void> {
    gtk_window_deiconify(w.native());
    return {};
  });
}Result<void> GtkShellWindow::hide_menu() {
  return request([](GtkShellWindow& w) -> Result<void> {
    if (w.menu_bar_) gtk_widget_hide(w.menu_bar_);
    return {};
  });
}

Result<void> GtkShellWindow::show_menu() {
  return request([](GtkShellWindow& w) -> Result<void> {
    if (w.menu_bar_) gtk_widget_show(w.menu_bar_);
    return {};
  });
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const auto before = self->placement_;
  self->track_placement();
  const auto& now = self->placement_;
  if (now.x != before.x || now.y != before.y) {
    self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_, .window_event = WindowEventKind::moved});
  }
  if (now.width != before.width || now.height != before.height) {
    self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_, .window_event = WindowEventKind::resized});
  }
  (void)event;
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->state_ = event->new_window_state;
  self->track_placement();
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    // The menu bar follows the state the window manager confirmed, whenever it comes: after a
    // switch, and after a start in fullscreen.
    if (self->menu_bar_) {
      if (self->state_ & GDK_WINDOW_STATE_FULLSCREEN) {
        gtk_widget_hide(self->menu_bar_);
      } else {
        gtk_widget_show(self->menu_bar_);
      }
    }
    self->release_fullscreen_waiters(kNoWaiter);
    if (self->spec_.on_fullscreen_changed) {
      self->spec_.on_fullscreen_changed(*self, (self->state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    }
  }
  return FALSE;
}

}  // namespace tolvenmark::shell::gtk
