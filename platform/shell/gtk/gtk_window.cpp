#include "platform/shell/gtk/gtk_window.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/shell/admission.h"
#include "platform/shell/bridge.h"
#include "platform/shell/gtk/bridge_scripts.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/origins.h"
#include "platform/url/url.h"

namespace tolvenmark::shell::gtk {

namespace {

std::string window_gone(const std::string& label) { return "the window " + label + " is gone"; }

// The origin a page's call and its raw-answer fetch are attributed to. The local page origin is a
// custom scheme, whose origin the URL standard calls opaque; the shell names it itself.
std::string page_origin(std::string_view url) {
  if (is_local_page_url(url)) return std::string(kLocalPageOrigin);
  auto parsed = url::parse(url);
  if (!parsed) return "null";
  return parsed->origin().serialize();
}

std::string uri_of(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

std::int32_t web_error_of(const GError* error) {
  if (!error) return web_error::kUnknown;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return web_error::kOperationCanceled;
  }
  if (error->domain == WEBKIT_POLICY_ERROR) return web_error::kOperationCanceled;
  if (error->domain == G_RESOLVER_ERROR) return web_error::kHostNameNotResolved;
  if (error->domain == G_TLS_ERROR) return web_error::kCertificateIsInvalid;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return web_error::kCannotConnect;
      case G_IO_ERROR_TIMED_OUT: return web_error::kTimeout;
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE: return web_error::kServerUnreachable;
      case G_IO_ERROR_CONNECTION_CLOSED: return web_error::kConnectionAborted;
      case G_IO_ERROR_CANCELLED: return web_error::kOperationCanceled;
      default: break;
    }
  }
  return web_error::kUnexpectedError;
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

// The page side of one invoke: the script message's reply, answered once.
class GtkInvokeReply final : public InvokeReply {
 public:
  GtkInvokeReply(std::weak_ptr<GtkShellWindow> window, WebKitScriptMessageReply* reply, JSCContext* context,
                 std::string origin, std::uint64_t generation)
      : window_(std::move(window)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(context),
        origin_(std::move(origin)),
        generation_(generation) {}
  ~GtkInvokeReply() override { webkit_script_message_reply_unref(reply_); }

  void resolve_json(std::string json) override { send(std::string(1, kReplyJson) + json); }
  void reject_json(std::string json) override { send(std::string(1, kReplyError) + json); }
  void resolve_bytes(Bytes bytes) override {
    auto window = window_.lock();
    auto* server = window ? window->app_answer_server() : nullptr;
    if (!server) {
      reject_json(json_string("raw answers cannot be delivered"));
      return;
    }
    send(std::string(1, kReplyBytes) + server->hold(std::move(bytes), origin_));
  }
  void channel_message(std::uint64_t channel_id, std::string json) override {
    if (auto window = window_.lock()) window->deliver_channel_message(generation_, channel_id, json);
  }

 private:
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  std::weak_ptr<GtkShellWindow> window_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string origin_;
  std::uint64_t generation_;
};

struct EvalData {
  std::weak_ptr<GtkShellWindow> window;
  ScriptResultHandler handler;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalData> eval(static_cast<EvalData*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string json = "null";
  if (value) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  auto window = eval->window.lock();
  // The webview closed first: the handler is dropped without being called.
  if (!window || !window->alive()) return;
  eval->handler(std::move(json));
}

}  // namespace

// --- controller ---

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

Fallible<> GtkController::set_browser_accelerator_keys_enabled(bool enabled) {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  browser_keys_enabled_ = enabled;
  // WebKitGTK's only shortcuts of its own open the inspector; they follow the developer extras.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(window_.view()), enabled);
  return {};
}

Fallible<> GtkController::set_zoom_control_enabled(bool enabled) {
  if (!window_.alive()) return std::unexpected(kE_INVALID_STATE);
  zoom_enabled_ = enabled;
  if (!enabled) webkit_web_view_set_zoom_level(window_.view(), 1.0);
  return {};
}

// --- window ---

GtkShellWindow::GtkShellWindow(GtkApp& app, WindowSpec spec)
    : app_(app), label_(spec.label), spec_(std::move(spec)), controller_(*this) {}

GtkShellWindow::~GtkShellWindow() = default;

AnswerServer* GtkShellWindow::app_answer_server() { return app_.answer_server(); }

double GtkShellWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

Result<void> GtkShellWindow::open() {
  WebKitWebContext* context = app_.web_context(spec_.data_directory);
  if (!context) return fail("the webview profile cannot be opened");

  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler,
                                                                                kBridgeWorld)) {
    g_object_unref(content_);
    content_ = nullptr;
    return fail("the IPC bridge cannot be registered");
  }
  message_handler_ = g_signal_connect(content_, "script-message-with-reply-received::tolvenmark",
                                      G_CALLBACK(on_script_message), this);
  auto add_script = [this](std::string_view source, const char* world) {
    std::string text(source);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  add_script(isolated_bridge_script(), kBridgeWorld);
  add_script(page_relay_script(), nullptr);
  if (app_.builder().has_dialogs()) add_script(dialog_replacement_script(), nullptr);
  for (const auto& script : spec_.initialization_scripts) add_script(script, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec_.inner_size.width),
                              static_cast<int>(spec_.inner_size.height));
  if (spec_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec_.min_inner_size->width);
    hints.min_height = static_cast<int>(spec_.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const auto& icon = app_.context().icon;
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  menu_bar_ = app_.build_menu_bar(accelerators);
  g_object_unref(accelerators);
  if (menu_bar_) {
    gtk_box_pack_start(GTK_BOX(box), menu_bar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menu_bar_);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(box);
  gtk_container_add(GTK_CONTAINER(window_), box);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), this);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(on_zoom), this);

  alive_ = true;
  restore_placement();
  webkit_web_view_load_uri(view_, spec_.url.c_str());
  return {};
}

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

template <typename T>
Result<T> GtkShellWindow::query(std::move_only_function<Result<T>(GtkShellWindow&)> job) {
  if (!alive()) return fail(window_gone(label_));
  auto self = shared_from_this();
  return call_on_main<T>(app_, [self, job = std::move(job)]() mutable -> Result<T> {
    if (!self->alive()) return fail(window_gone(self->label_));
    return job(*self);
  });
}

Result<void> GtkShellWindow::request(std::move_only_function<Result<void>(GtkShellWindow&)> job) {
  if (!alive()) return fail(window_gone(label_));
  auto self = shared_from_this();
  return post_to_main(app_, [self, job = std::move(job)]() mutable -> Result<void> {
    if (!self->alive()) return fail(window_gone(self->label_));
    return job(*self);
  });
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
Result<bool> GtkShellWindow::is_visible() {
  return query<bool>([](GtkShellWindow& w) -> Result<bool> { return bool(gtk_widget_get_visible(w.window_)); });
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
    GdkWindow* native = gtk_widget_get_window(w.window_);
    int width = 0, height = 0;
    if (native) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(w.native(), &width, &height);
    }
    double s = w.scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * s),
                        static_cast<std::uint32_t>(std::max(0, height) * s)};
  });
}
Result<PhysicalPosition> GtkShellWindow::outer_position() {
  return query<PhysicalPosition>([](GtkShellWindow& w) -> Result<PhysicalPosition> {
    GdkWindow* native = gtk_widget_get_window(w.window_);
    int x = 0, y = 0;
    if (native) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(w.native(), &x, &y);
    }
    double s = w.scale();
    return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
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

Result<void> GtkShellWindow::set_fullscreen(bool fullscreen) {
  return request([fullscreen](GtkShellWindow& w) -> Result<void> {
    if (fullscreen) {
      gtk_window_fullscreen(w.native());
    } else {
      gtk_window_unfullscreen(w.native());
    }
    return {};
  });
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
}
Result<void> GtkShellWindow::show() {
  return request([](GtkShellWindow& w) -> Result<void> {
    gtk_widget_show(w.window_);
    return {};
  });
}
Result<void> GtkShellWindow::set_focus() {
  return request([](GtkShellWindow& w) -> Result<void> {
    gtk_window_present_with_time(w.native(), GDK_CURRENT_TIME);
    if (GdkWindow* native = gtk_widget_get_window(w.window_)) gdk_window_focus(native, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.view_));
    return {};
  });
}
Result<void> GtkShellWindow::set_title(std::string title) {
  return request([title = std::move(title)](GtkShellWindow& w) -> Result<void> {
    gtk_window_set_title(w.native(), title.c_str());
    return {};
  });
}
Result<void> GtkShellWindow::close() {
  return request([](GtkShellWindow& w) -> Result<void> {
    w.app_.emit({.kind = RunEvent::Kind::window, .label = w.label_,
                 .window_event = WindowEventKind::close_requested});
    if (w.window_) gtk_widget_destroy(w.window_);
    return {};
  });
}
Result<void> GtkShellWindow::hide_menu() {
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
Result<DialogParent> GtkShellWindow::dialog_parent() {
  return query<DialogParent>([](GtkShellWindow& w) -> Result<DialogParent> {
    return DialogParent{w.label_, reinterpret_cast<std::uintptr_t>(w.window_)};
  });
}

Result<std::string> GtkShellWindow::url() {
  return query<std::string>([](GtkShellWindow& w) -> Result<std::string> {
    auto uri = uri_of(w.view_);
    return uri.empty() ? w.spec_.url : uri;
  });
}
Result<void> GtkShellWindow::navigate(std::string url) {
  return request([url = std::move(url)](GtkShellWindow& w) -> Result<void> {
    webkit_web_view_load_uri(w.view_, url.c_str());
    return {};
  });
}
Result<void> GtkShellWindow::reload() {
  return request([](GtkShellWindow& w) -> Result<void> {
    webkit_web_view_reload(w.view_);
    return {};
  });
}
Result<void> GtkShellWindow::eval(std::string script, ScriptResultHandler on_result) {
  return request([script = std::move(script), on_result = std::move(on_result)](GtkShellWindow& w) mutable
                 -> Result<void> {
    auto* data = new EvalData{w.weak_from_this(), std::move(on_result)};
    webkit_web_view_evaluate_javascript(w.view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_eval_done, data);
    return {};
  });
}
Result<void> GtkShellWindow::with_controller(ControllerJob job) {
  return request([job = std::move(job)](GtkShellWindow& w) mutable -> Result<void> {
    job(w.controller_);
    return {};
  });
}

void GtkShellWindow::deliver_channel_message(std::uint64_t generation, std::uint64_t channel_id,
                                             const std::string& json) {
  // A message for a document that has since been replaced would reach another page's channel.
  if (!alive() || generation != document_generation_) return;
  auto script = channel_message_script(channel_id, json);
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool GtkShellWindow::decide_navigation(const std::string& url) {
  return !spec_.on_navigation || spec_.on_navigation(url);
}

void GtkShellWindow::raise_process_failed(ProcessFailed event) {
  auto handlers = controller_.process_failed_;
  for (auto& handler : handlers) handler(event);
}

// --- signals ---

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_,
                   .window_event = WindowEventKind::close_requested});
  return FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  auto keep = self->shared_from_this();
  self->track_placement();
  self->alive_ = false;
  if (self->content_) {
    if (self->message_handler_) g_signal_handler_disconnect(self->content_, self->message_handler_);
    webkit_user_content_manager_unregister_script_message_handler_in_world(self->content_, kBridgeHandler, kBridgeWorld);
    g_object_unref(self->content_);
    self->content_ = nullptr;
  }
  self->window_ = nullptr;
  self->menu_bar_ = nullptr;
  self->view_ = nullptr;
  self->app_.window_destroyed(self->label_);
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_, .window_event = WindowEventKind::focused});
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->keys_down_.clear();
  self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_, .window_event = WindowEventKind::unfocused});
  return FALSE;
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
  return FALSE;
}

gboolean GtkShellWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const bool press = event->type == GDK_KEY_PRESS;
  const bool was_down = self->keys_down_.contains(event->hardware_keycode);
  if (press) {
    self->keys_down_.insert(event->hardware_keycode);
  } else {
    self->keys_down_.erase(event->hardware_keycode);
  }
  if (self->controller_.accelerator_keys_.empty() || !self->view_) return FALSE;
  // Like the browser control the handlers were written for: only keys that reach the page, and
  // only those that can be accelerators (function keys, Escape, combinations with Ctrl, Alt or Super).
  if (gtk_window_get_focus(self->native()) != GTK_WIDGET(self->view_)) return FALSE;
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
  if (!function_key && !modifiers.control && !modifiers.alt && !modifiers.left_super) return FALSE;
  KeyEventKind kind = modifiers.alt ? (press ? KeyEventKind::system_key_down : KeyEventKind::system_key_up)
                                    : (press ? KeyEventKind::key_down : KeyEventKind::key_up);
  AcceleratorKeyPressed args{
      .virtual_key = key, .modifiers = modifiers, .kind = kind, .was_key_down = press ? was_down : true};
  auto handlers = self->controller_.accelerator_keys_;
  for (auto& handler : handlers) handler(args);
  return args.handled ? TRUE : FALSE;
}

void GtkShellWindow::on_zoom(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->controller_.zoom_enabled_ && self->view_ && webkit_web_view_get_zoom_level(self->view_) != 1.0) {
    webkit_web_view_set_zoom_level(self->view_, 1.0);
  }
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || self->navigation_open_ ||
        self->error_page_load_) {
      return FALSE;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (self->begin_navigation(uri ? uri : "", self->navigation_redirected_)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  // A target=_blank link or a form aimed at a new window: never opened; the hook decides instead.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  webkit_policy_decision_ignore(decision);
  if (self->spec_.on_new_window) self->spec_.on_new_window(uri ? uri : "");
  return TRUE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (self->spec_.on_new_window) self->spec_.on_new_window(uri ? uri : "");
  return nullptr;
}

// WebKit tells a main-frame load apart from a frame's only once its response is in (the navigation
// decision is asked for frames too, and the view's URL changes only at commit). So the navigation
// hook decides there: a refused load's response is dropped and the page stays as it was. The
// request itself has been sent by then.
bool GtkShellWindow::begin_navigation(const std::string& uri, bool redirected) {
  if (!decide_navigation(uri)) {
    navigation_denied_ = true;
    return false;
  }
  navigation_open_ = true;
  navigation_id_ = ++last_navigation_id_;
  auto handlers = controller_.navigation_starting_;
  for (auto& handler : handlers) handler({.navigation_id = navigation_id_, .is_redirected = false});
  if (redirected) {
    for (auto& handler : handlers) handler({.navigation_id = navigation_id_, .is_redirected = true});
  }
  if (spec_.on_page_load) spec_.on_page_load(*this, uri, PageLoadEvent::started);
  return true;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->error_page_load_ = !self->error_page_uri_.empty() && uri_of(view) == self->error_page_uri_;
      self->error_page_uri_.clear();
      self->navigation_denied_ = false;
      self->navigation_open_ = false;
      self->navigation_redirected_ = false;
      self->navigation_error_.reset();
      return;
    case WEBKIT_LOAD_REDIRECTED:
      self->navigation_redirected_ = true;
      return;
    case WEBKIT_LOAD_COMMITTED:
      ++self->document_generation_;
      return;
    case WEBKIT_LOAD_FINISHED: {
      if (self->error_page_load_) {
        self->error_page_load_ = false;
        return;
      }
      if (self->navigation_denied_) return;
      const std::string uri = self->failed_uri_.empty() ? uri_of(view) : self->failed_uri_;
      self->failed_uri_.clear();
      // A load that failed before any response (no server, a refused connection) was never decided.
      if (!self->navigation_open_ && !self->begin_navigation(uri, self->navigation_redirected_)) return;
      self->navigation_open_ = false;
      std::int32_t status = 0;
      if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
        if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
          status = static_cast<std::int32_t>(webkit_uri_response_get_status_code(response));
        }
      }
      NavigationCompleted completed{
          .navigation_id = self->navigation_id_,
          .is_success = !self->navigation_error_.has_value(),
          .web_error_status = self->navigation_error_.value_or(web_error::kUnknown),
          .http_status_code = status,
      };
      auto handlers = self->controller_.navigation_completed_;
      for (auto& handler : handlers) handler(completed);
      if (self->spec_.on_page_load) self->spec_.on_page_load(*self, uri, PageLoadEvent::finished);
      return;
    }
  }
}

gboolean GtkShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                        gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (failing_uri) self->failed_uri_ = failing_uri;
  if (!self->navigation_denied_ && !self->navigation_error_) self->navigation_error_ = web_error_of(error);
  // A refused load shows nothing; any other failure shows the engine's error page.
  if (self->navigation_denied_) return TRUE;
  // The engine shows no error page for a cancelled or interrupted load.
  const bool shows_error_page =
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (failing_uri && shows_error_page) self->error_page_uri_ = failing_uri;
  return FALSE;
}

gboolean GtkShellWindow::on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->navigation_error_) self->navigation_error_ = web_error::kCertificateIsInvalid;
  return FALSE;
}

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

void GtkShellWindow::on_responsive(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->view_ || webkit_web_view_get_is_web_process_responsive(self->view_)) return;
  self->raise_process_failed({.kind = process_failed_kind::kRenderProcessUnresponsive,
                              .reason = process_failed_reason::kUnresponsive,
                              .exit_code = std::unexpected(kE_NOINTERFACE)});
}

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->alive()) return FALSE;
  std::string text;
  if (char* json = jsc_value_to_json(message, 0)) {
    text = json;
    g_free(json);
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::string command, args, claimed_page;
  if (parsed.is_object() && parsed.value("command", nlohmann::json()).is_string() &&
      parsed.value("args", nlohmann::json()).is_string() && parsed.value("page", nlohmann::json()).is_string()) {
    command = parsed["command"].get<std::string>();
    args = parsed["args"].get<std::string>();
    claimed_page = parsed["page"].get<std::string>();
  }
  const std::string page_url = uri_of(self->view_);
  const std::string origin = page_origin(page_url);
  auto answer = std::make_shared<GtkInvokeReply>(self->weak_from_this(), reply, self->app_.reply_context(),
                                                 origin, self->document_generation_);
  // The sender is the top document of this webview (the bridge lives only there), but a call sent
  // just before a navigation commits arrives when the webview already reports the next page: such
  // a call is refused rather than admitted for the wrong page.
  if (command.empty() || origin == "null" || page_origin(claimed_page) != origin) {
    answer->reject_json(json_string(refusal_text(command)));
    return TRUE;
  }
  InvokeRequest request{.command = std::move(command),
                        .args_json = std::move(args),
                        .origin = {.window_label = self->label_, .webview_label = self->label_, .page_url = page_url}};
  handle_invoke(self->app_, self->app_.builder().command_handler(), self->shared_from_this(), std::move(request),
                std::move(answer));
  return TRUE;
}

}  // namespace tolvenmark::shell::gtk
