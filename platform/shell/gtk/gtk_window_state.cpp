// Window state: placement kept for the window-position store, monitors, sizes and positions,
// maximize and fullscreen as the window manager confirms them, and the menu bar.
#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "platform/shell/gtk/default_placement.h"
#include "platform/shell/gtk/gtk_window.h"
#include "platform/shell/main_thread.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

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

bool GtkShellWindow::wayland() const {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

// Called before the window is shown. Until the window manager has mapped the window (and, for a
// restored maximized or fullscreen state, confirmed it), its geometry is not the one the user will
// see: a window of no size, or one about to be maximized.
void GtkShellWindow::restore_placement() {
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  expect_placement([](GtkShellWindow& w) { return w.mapped_ && w.configured_; });
  auto* store = app_.window_store();
  auto saved = store ? store->restored(label_) : std::nullopt;
  if (!saved || !saved->x || !saved->y) place_beside_window_in_use(saved);
  if (!saved) return;
  placement_ = *saved;
  if (saved->width > 0 && saved->height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(saved->width),
                                static_cast<int>(saved->height));
    // The compositor of a Wayland session places the window itself.
    if (saved->x && saved->y && !wayland()) gtk_window_move(GTK_WINDOW(window_), *saved->x, *saved->y);
  }
  if (saved->maximized) {
    gtk_window_maximize(GTK_WINDOW(window_));
    expect_placement([](GtkShellWindow& w) { return bool(w.state_ & GDK_WINDOW_STATE_MAXIMIZED); });
  }
  if (saved->fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
    expect_placement([](GtkShellWindow& w) { return bool(w.state_ & GDK_WINDOW_STATE_FULLSCREEN); });
  }
}

namespace {

std::vector<ScreenMonitor> screen_monitors(GdkDisplay* display, std::size_t& primary) {
  std::vector<ScreenMonitor> out;
  primary = 0;
  GdkMonitor* primary_monitor = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    if (monitor == primary_monitor) primary = out.size();
    out.push_back(
        {{geometry.x, geometry.y, geometry.width, geometry.height}, {work.x, work.y, work.width, work.height}});
  }
  return out;
}

// The decorations of a realised window: its frame less its client rectangle.
Decorations decorations_of(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (!native) return {};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(native, &frame);
  int x = 0, y = 0;
  gdk_window_get_origin(native, &x, &y);
  const int width = gdk_window_get_width(native), height = gdk_window_get_height(native);
  return Decorations{.left = std::max(0, x - frame.x),
                     .right = std::max(0, frame.x + frame.width - x - width),
                     .top = std::max(0, y - frame.y),
                     .bottom = std::max(0, frame.y + frame.height - y - height)};
}

Rect frame_rect(GtkWindow* window) {
  const GdkRectangle frame = outer_frame(window);
  return {frame.x, frame.y, frame.width, frame.height};
}

}  // namespace

// A window that comes without a position while another of the program's windows is in use opens
// on that window's monitor, centred on its work area and wholly on it. Its decorations are not
// known before the window manager has framed it: those of the window in use stand in for them, and
// the window is checked again once it is mapped (on_map).
void GtkShellWindow::place_beside_window_in_use(const std::optional<window_state::SavedPlacement>& saved) {
  if (wayland()) return;
  if (saved && (saved->maximized || saved->fullscreen)) return;
  auto in_use = app_.window_in_use(*this);
  if (!in_use || !in_use->native()) return;
  GtkWindow* beside = in_use->native();
  std::size_t primary = 0;
  const auto monitors = screen_monitors(gtk_widget_get_display(window_), primary);
  const auto target = monitor_of(frame_rect(beside), monitors, primary);
  if (!target) return;
  const ClientSize size{
      .width = saved && saved->width > 0 ? static_cast<int>(saved->width / scale())
                                         : static_cast<int>(spec_.inner_size.width),
      .height = saved && saved->height > 0 ? static_cast<int>(saved->height / scale())
                                           : static_cast<int>(spec_.inner_size.height),
      .min_width = spec_.min_inner_size ? static_cast<int>(spec_.min_inner_size->width) : 1,
      .min_height = spec_.min_inner_size ? static_cast<int>(spec_.min_inner_size->height) : 1,
  };
  default_area_ = monitors[*target].work_area;
  default_size_ = size;
  const Placed placed = centre_on(*default_area_, size, decorations_of(beside));
  gtk_window_set_default_size(GTK_WINDOW(window_), placed.width, placed.height);
  gtk_window_move(GTK_WINDOW(window_), placed.x, placed.y);
}

// Once the window manager has framed a window placed beside another: a frame larger than the one
// that stood in for it is moved (and shrunk) onto the work area after all.
void GtkShellWindow::keep_default_placement() {
  const auto area = std::exchange(default_area_, std::nullopt);
  if (!area || (state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return;
  if (inside(frame_rect(native()), *area)) return;
  int width = 0, height = 0;
  gtk_window_get_size(native(), &width, &height);
  auto size = default_size_;
  size.width = width;
  size.height = height;
  const Placed placed = centre_on(*area, size, decorations_of(native()));
  if (placed.width != width || placed.height != height) {
    gtk_window_resize(native(), placed.width, placed.height);
    gtk_container_check_resize(GTK_CONTAINER(native()));
    expect_placement([placed](GtkShellWindow& v) {
      return v.configured_rect_.width == placed.width && v.configured_rect_.height == placed.height;
    });
  }
  gtk_window_move(native(), placed.x, placed.y);
  expect_placement([placed](GtkShellWindow& v) {
    const GdkRectangle frame = outer_frame(v.native());
    return frame.x == placed.x && frame.y == placed.y;
  });
}

void GtkShellWindow::track_placement() {
  if (!window_ || !gtk_widget_get_realized(window_)) return;
  const bool maximized = state_ & GDK_WINDOW_STATE_MAXIMIZED;
  const bool fullscreen = state_ & GDK_WINDOW_STATE_FULLSCREEN;
  // Size and position are kept from the last time the window was neither maximized nor fullscreen,
  // so that leaving either state after a restart returns to the windowed placement. Where positions
  // are not known, none is kept.
  if (!maximized && !fullscreen && !(state_ & GDK_WINDOW_STATE_ICONIFIED)) {
    int width = 0, height = 0;
    gtk_window_get_size(native(), &width, &height);
    const double s = scale();
    if (width > 0 && height > 0) {
      placement_.width = static_cast<std::uint32_t>(width * s);
      placement_.height = static_cast<std::uint32_t>(height * s);
      if (wayland()) {
        placement_.x = placement_.y = std::nullopt;
      } else {
        const GdkRectangle frame = outer_frame(native());
        placement_.x = static_cast<std::int32_t>(frame.x * s);
        placement_.y = static_cast<std::int32_t>(frame.y * s);
      }
    }
  }
  placement_.maximized = maximized;
  placement_.fullscreen = fullscreen;
  if (auto* store = app_.window_store(); store && placement_.width > 0) store->remember(label_, placement_);
}

void GtkShellWindow::after_limit(guint milliseconds, std::move_only_function<void(GtkShellWindow&)> on_limit) {
  struct Limit {
    std::weak_ptr<GtkShellWindow> window;
    std::move_only_function<void(GtkShellWindow&)> on_limit;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, milliseconds,
      [](gpointer data) -> gboolean {
        auto* limit = static_cast<Limit*>(data);
        if (auto window = limit->window.lock()) limit->on_limit(*window);
        return G_SOURCE_REMOVE;
      },
      new Limit{weak_from_this(), std::move(on_limit)}, [](gpointer data) { delete static_cast<Limit*>(data); });
}

void GtkShellWindow::expect_placement(std::function<bool(GtkShellWindow&)> confirmed) {
  if (confirmed(*this)) return;
  const std::uint64_t id = ++last_expectation_;
  expected_placement_.push_back({id, std::move(confirmed), g_get_monotonic_time() + kPlacementConfirmLimit * 1000});
  after_limit(kPlacementConfirmLimit, [id](GtkShellWindow& w) { w.settle_placement(id); });
}

void GtkShellWindow::settle_placement(std::uint64_t expired) {
  std::erase_if(expected_placement_, [&](PlacementExpectation& expected) {
    return expired == kAllWaiters || expected.id == expired || (window_ && expected.confirmed(*this));
  });
  if (!placement_settled()) return;
  auto waiters = std::move(settled_waiters_);
  settled_waiters_.clear();
  for (auto& waiter : waiters) waiter();
}

Result<void> GtkShellWindow::await_settled() {
  if (app_.is_main_thread()) {
    // Every expectation has a time limit.
    wait_for_window_manager([this] { return !alive() || placement_settled(); });
    return {};
  }
  auto settled = std::make_shared<std::promise<void>>();
  auto done = settled->get_future();
  // Only the request and then the waiter hold the promise: dropped unrun, it breaks and the wait ends.
  TM_TRY_VOID(request([settled = std::move(settled)](GtkShellWindow& w) mutable -> Result<void> {
    if (w.placement_settled()) {
      settled->set_value();
    } else {
      w.settled_waiters_.push_back([settled = std::move(settled)] { settled->set_value(); });
    }
    return {};
  }));
  done.wait();
  return {};
}

template <typename T>
Result<T> GtkShellWindow::settled_query(std::move_only_function<Result<T>(GtkShellWindow&)> job) {
  TM_TRY_VOID(await_settled());
  return query<T>(std::move(job));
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
  return settled_query<bool>(
      [](GtkShellWindow& w) -> Result<bool> { return bool(w.state_ & GDK_WINDOW_STATE_FULLSCREEN); });
}

Result<bool> GtkShellWindow::is_maximized() {
  return settled_query<bool>(
      [](GtkShellWindow& w) -> Result<bool> { return bool(gtk_window_is_maximized(w.native())); });
}

Result<bool> GtkShellWindow::is_minimized() {
  return query<bool>([](GtkShellWindow& w) -> Result<bool> { return bool(w.state_ & GDK_WINDOW_STATE_ICONIFIED); });
}

Result<PhysicalSize> GtkShellWindow::inner_size() {
  return settled_query<PhysicalSize>([](GtkShellWindow& w) -> Result<PhysicalSize> {
    int width = 0, height = 0;
    gtk_window_get_size(w.native(), &width, &height);
    double s = w.scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * s),
                        static_cast<std::uint32_t>(std::max(0, height) * s)};
  });
}

Result<PhysicalSize> GtkShellWindow::outer_size() {
  return settled_query<PhysicalSize>([](GtkShellWindow& w) -> Result<PhysicalSize> {
    GdkRectangle frame = outer_frame(w.native());
    // A Wayland surface's extents take in the invisible shadow of the decorations GTK draws itself,
    // which would make every window look larger than the screen shows it; the client size stands in.
    if (w.wayland()) gtk_window_get_size(w.native(), &frame.width, &frame.height);
    double s = w.scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width) * s),
                        static_cast<std::uint32_t>(std::max(0, frame.height) * s)};
  });
}

Result<bool> GtkShellWindow::knows_position() {
  return query<bool>([](GtkShellWindow& w) -> Result<bool> { return !w.wayland(); });
}

Result<PhysicalPosition> GtkShellWindow::outer_position() {
  return settled_query<PhysicalPosition>([](GtkShellWindow& w) -> Result<PhysicalPosition> {
    if (w.wayland()) return fail(kPositionUnknown);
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
// may be none). On the main thread only the window manager's events are handled meanwhile.
Result<void> GtkShellWindow::set_fullscreen(bool fullscreen) {
  auto confirmed = std::make_shared<std::promise<void>>();
  auto done = confirmed->get_future();
  // Only the request holds the promise: a request the ending loop drops breaks it, and the wait ends.
  auto ask = [fullscreen, confirmed = std::move(confirmed)](GtkShellWindow& w) mutable {
    const bool now = w.state_ & GDK_WINDOW_STATE_FULLSCREEN;
    if (fullscreen) {
      gtk_window_fullscreen(w.native());
    } else {
      gtk_window_unfullscreen(w.native());
    }
    if (now == fullscreen || !gtk_widget_get_mapped(w.window_)) {
      confirmed->set_value();
      return;
    }
    w.await_fullscreen(fullscreen, [confirmed] { confirmed->set_value(); });
  };
  // A caller on the main thread waits with the main loop held, which draws no frame meanwhile: its
  // request goes at once.
  const bool waits_on_main_thread = app_.is_main_thread();
  TM_TRY_VOID(request([ask = std::move(ask), waits_on_main_thread](GtkShellWindow& w) mutable -> Result<void> {
    if (w.switch_frame_pending_ && !waits_on_main_thread) {
      w.after_switch_frame_.push_back(std::move(ask));
    } else {
      ask(w);
    }
    return {};
  }));
  if (app_.is_main_thread()) {
    wait_for_window_manager([&done] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  } else {
    done.wait();
  }
  return {};
}

void GtkShellWindow::await_switch_frame() {
  GdkWindow* surface = gtk_widget_get_window(window_);
  GdkFrameClock* clock = surface ? gdk_window_get_frame_clock(surface) : nullptr;
  if (!clock || switch_frame_pending_) return;
  switch_frame_pending_ = true;
  struct Watch {
    std::weak_ptr<GtkShellWindow> window;
    GdkFrameClock* clock;
    gulong handler = 0;
  };
  auto* watch = new Watch{weak_from_this(), clock};
  // Connected after the display's own handler, which commits the frame.
  watch->handler = g_signal_connect_data(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* drawn, gpointer data) {
        auto* seen = static_cast<Watch*>(data);
        auto window = seen->window.lock();
        g_signal_handler_disconnect(drawn, seen->handler);  // frees `seen`
        if (window) window->switch_frame_drawn();
      }),
      watch, [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
  after_limit(kSwitchFrameLimit, [](GtkShellWindow& w) { w.switch_frame_drawn(); });
}

void GtkShellWindow::switch_frame_drawn() {
  if (!switch_frame_pending_) return;
  switch_frame_pending_ = false;
  auto waiting = std::exchange(after_switch_frame_, {});
  for (auto& ask : waiting) ask(*this);
}

void GtkShellWindow::await_fullscreen(bool fullscreen, std::move_only_function<void()> on_confirmed) {
  const std::uint64_t id = ++last_fullscreen_waiter_;
  fullscreen_waiters_.push_back(
      {id, fullscreen, std::move(on_confirmed), g_get_monotonic_time() + kFullscreenConfirmLimit * 1000});
  after_limit(kFullscreenConfirmLimit, [id](GtkShellWindow& w) { w.release_fullscreen_waiters(id); });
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

// Whether the window manager would answer a size or position request now: a window not yet mapped
// takes it as its first placement, a maximized or fullscreen one keeps it for later.
bool GtkShellWindow::placed_freely() const {
  return mapped_ && !(state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
}

Result<void> GtkShellWindow::set_inner_size(PhysicalSize size) {
  return request([size](GtkShellWindow& w) -> Result<void> {
    double s = w.scale();
    int width = std::max(1, static_cast<int>(size.width / s));
    int height = std::max(1, static_cast<int>(size.height / s));
    gtk_window_resize(w.native(), width, height);
    // Asked of the window manager now rather than at the next layout of the main loop, which a
    // wait for the window manager on the main thread does not run.
    if (w.placed_freely()) gtk_container_check_resize(GTK_CONTAINER(w.native()));
    if (const auto& minimum = w.spec_.min_inner_size) {
      width = std::max(width, static_cast<int>(minimum->width));
      height = std::max(height, static_cast<int>(minimum->height));
    }
    if (w.placed_freely()) {
      w.expect_placement([width, height](GtkShellWindow& v) {
        return v.configured_rect_.width == width && v.configured_rect_.height == height;
      });
    }
    return {};
  });
}

Result<void> GtkShellWindow::set_outer_position(PhysicalPosition position) {
  return request([position](GtkShellWindow& w) -> Result<void> {
    if (w.wayland()) return {};
    double s = w.scale();
    const int x = static_cast<int>(position.x / s), y = static_cast<int>(position.y / s);
    gtk_window_move(w.native(), x, y);
    if (w.placed_freely()) {
      w.expect_placement([x, y](GtkShellWindow& v) {
        const GdkRectangle frame = outer_frame(v.native());
        return frame.x == x && frame.y == y;
      });
    }
    return {};
  });
}

Result<void> GtkShellWindow::maximize() {
  return request([](GtkShellWindow& w) -> Result<void> {
    gtk_window_maximize(w.native());
    if (w.mapped_) w.expect_placement([](GtkShellWindow& v) { return bool(v.state_ & GDK_WINDOW_STATE_MAXIMIZED); });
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

gboolean GtkShellWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->mapped_ = true;
  // Before the first placement counts as confirmed: a correction is a placement still to come.
  self->keep_default_placement();
  self->settle_placement(kNoWaiter);
  return FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->configured_ = true;
  self->configured_rect_ = {event->configure.x, event->configure.y, event->configure.width, event->configure.height};
  const auto before = self->placement_;
  self->track_placement();
  const auto& now = self->placement_;
  if (now.x != before.x || now.y != before.y) {
    self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_, .window_event = WindowEventKind::moved});
  }
  if (now.width != before.width || now.height != before.height) {
    self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_, .window_event = WindowEventKind::resized});
  }
  self->settle_placement(kNoWaiter);
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->state_ = event->new_window_state;
  self->track_placement();
  // Before the fullscreen hook: what it does reads the geometry, which waits for this state.
  self->settle_placement(kNoWaiter);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    if (self->wayland()) self->await_switch_frame();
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
