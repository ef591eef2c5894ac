// A window and its webview: building the widgets, the requests that need no concern of their own,
// and the window's life (close, destroy, focus).
#include "platform/shell/gtk/gtk_window.h"

#include "platform/shell/gtk/bridge_scripts.h"
#include "platform/shell/main_thread.h"

namespace tolvenmark::shell::gtk {

// label_ is declared before spec_, so it copies spec.label before spec_ takes the spec by move.
// controller_ keeps a reference to this window, so it must not outlive it.
GtkShellWindow::GtkShellWindow(GtkApp& app, WindowSpec spec)
    : app_(app), label_(spec.label), spec_(std::move(spec)), controller_(*this) {}

GtkShellWindow::~GtkShellWindow() = default;

// Main thread. Each failure return comes before window_ exists and before alive_ is set. So a
// failed open leaves a window that answers every request with window_gone.
Result<void> GtkShellWindow::open(std::uint64_t sequence) {
  sequence_ = sequence;
  WebKitWebContext* context = app_.web_context(spec_.data_directory);
  if (!context) return fail("the webview profile cannot be opened");

  // The prepared view's content manager was made for this window and is as fresh as a new one.
  auto prepared = app_.take_prepared_view(spec_.data_directory);
  // Either way content_ holds one reference of its own. on_destroy drops it, and so does the
  // failure path just below.
  content_ = prepared.view ? prepared.content : webkit_user_content_manager_new();
  // On failure the content manager and the prepared view are both let go. Nothing else has been
  // made yet.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler,
                                                                                kBridgeWorld)) {
    g_object_unref(content_);
    content_ = nullptr;
    prepared.release_view();
    return fail("the IPC bridge cannot be registered");
  }
  // The connection id is kept so that on_destroy can disconnect it before the content manager is
  // unreferenced.
  message_handler_ = g_signal_connect(content_, "script-message-with-reply-received::tolvenmark",
                                      G_CALLBACK(on_script_message), this);
  // This handler is optional. If it cannot be registered, the window still opens.
  // navigation_handler_ then stays 0, the announcer script is left out, and on_destroy skips
  // unregistering it.
  if (webkit_user_content_manager_register_script_message_handler_in_world(content_, kNavigationHandler,
                                                                           kBridgeWorld)) {
    navigation_handler_ = g_signal_connect(content_, "script-message-received::tolvenmark-navigation",
                                           G_CALLBACK(on_navigation_announced), this);
  }
  // The string_view is copied into a std::string because WebKit wants a NUL-terminated source. A
  // null world puts the script in the page's own world. Every script is injected at document
  // start, into the top frame unless told otherwise. The content manager keeps its own reference,
  // so the local one is dropped at once.
  auto add_script = [this](std::string_view source, const char* world,
                           WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME) {
    std::string text(source);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, nullptr, nullptr)
              : webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  // The bridge and the announcer go into the isolated world. The relay, the dialog replacement and
  // the spec's scripts go into the page world, in that order.
  add_script(isolated_bridge_script(), kBridgeWorld);
  if (navigation_handler_) add_script(navigation_announcer_script(), kBridgeWorld);
  add_script(page_relay_script(), nullptr);
  // Every frame: a frame's alert would otherwise show the engine's own dialog and block the page.
  if (app_.builder().has_dialogs())
    add_script(dialog_replacement_script(), nullptr, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  for (const auto& script : spec_.initialization_scripts) add_script(script, nullptr);

  // A related view shares the prepared view's process and profile (its context is the same one).
  view_ = prepared.view ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", prepared.view,
                                                       "user-content-manager", content_, nullptr))
                        : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                       "user-content-manager", content_, nullptr));
  // The prepared view is let go on both paths, once the new view has been built from it.
  prepared.release_view();
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // The engine's pop-up blocker would drop a window.open without a user gesture before "create" is
  // raised; the new-window hook decides every request instead, and "create" never makes a window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  // The spec's physical sizes are cast to int for GTK. The minimum size is only set as a hint when
  // the spec gives one.
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec_.inner_size.width),
                              static_cast<int>(spec_.inner_size.height));
  if (spec_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec_.min_inner_size->width);
    hints.min_height = static_cast<int>(spec_.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const auto& icon = app_.context().icon;
  // The icon is used only when its buffer is exactly width × height × 4 bytes of 8-bit RGBA. For
  // example, 32×32 needs 4096 bytes; any other length shows no icon. The row stride is width × 4
  // with no padding.
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // The pixbuf takes its own reference to the bytes, so both local references can be dropped
    // here.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  // The menu bar, when the app builds one, sits at the top without expanding, and the webview
  // fills the rest. The window holds the accelerator group, so the local reference goes once the
  // menu bar has it.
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

  // Every handler gets the raw this. on_destroy takes a shared reference first, so the object
  // lives through its own teardown.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  if (app_.builder().has_dialogs()) g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), this);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(on_zoom), this);

  // alive_ is set only once the widgets and handlers exist. From here, requests from other threads
  // are accepted.
  alive_ = true;
  restore_placement();
  // A window is visible from its creation, as every window of the shell is unless it asks otherwise.
  gtk_widget_show(window_);
  // The first load goes through load(), so the navigation hook decides it like any later one.
  load(spec_.url);
  return {};
}

// alive is checked twice. The first check fails fast on the caller's side. The second is on the
// main thread, because the window may be destroyed between posting and running. The captured
// shared pointer keeps the object valid inside the queued job.
Result<void> GtkShellWindow::request(std::move_only_function<Result<void>(GtkShellWindow&)> job) {
  if (!alive()) return fail(window_gone(label_));
  auto self = shared_from_this();
  return post_to_main(app_, [self, job = std::move(job)]() mutable -> Result<void> {
    if (!self->alive()) return fail(window_gone(self->label_));
    return job(*self);
  });
}

Result<bool> GtkShellWindow::is_visible() {
  return query<bool>([](GtkShellWindow& w) -> Result<bool> { return bool(gtk_widget_get_visible(w.window_)); });
}

Result<void> GtkShellWindow::show() {
  return request([](GtkShellWindow& w) -> Result<void> {
    gtk_widget_show(w.window_);
    return {};
  });
}

// Presenting the window raises and activates it. The native window, when realized, is asked for
// focus again. Keyboard focus then moves into the webview, so typing reaches the page.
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
  // gtk_widget_destroy raises no delete-event, so close_requested is emitted here. The destroy
  // then runs on_destroy.
  return request([](GtkShellWindow& w) -> Result<void> {
    w.app_.emit({.kind = RunEvent::Kind::window, .label = w.label_,
                 .window_event = WindowEventKind::close_requested});
    if (w.window_) gtk_widget_destroy(w.window_);
    return {};
  });
}Result<DialogParent> GtkShellWindow::dialog_parent() {
  // The handle is the window widget's pointer, passed on as an integer.
  return query<DialogParent>([](GtkShellWindow& w) -> Result<DialogParent> {
    return DialogParent{w.label_, reinterpret_cast<std::uintptr_t>(w.window_)};
  });
}

Result<std::string> GtkShellWindow::url() {
  // Before the view has a URI, for instance before the first load, the spec's URL is answered.
  return query<std::string>([](GtkShellWindow& w) -> Result<std::string> {
    auto uri = uri_of(w.view_);
    return uri.empty() ? w.spec_.url : uri;
  });
}

Result<void> GtkShellWindow::navigate(std::string url) {
  return request([url = std::move(url)](GtkShellWindow& w) -> Result<void> {
    w.load(url);
    return {};
  });
}

Result<void> GtkShellWindow::reload() {
  return request([](GtkShellWindow& w) -> Result<void> {
    // program_load_ is set before the engine starts the reload, so it is in place when the
    // reload's load signals arrive.
    w.program_load_ = uri_of(w.view_);
    webkit_web_view_reload(w.view_);
    return {};
  });
}Result<void> GtkShellWindow::with_controller(ControllerJob job) {
  // Once it has run on the main thread, the controller job always reports success.
  return request([job = std::move(job)](GtkShellWindow& w) mutable -> Result<void> {
    job(w.controller_);
    return {};
  });
}

// close_requested is only told, and FALSE lets GTK go on to destroy the window. Nothing here keeps
// it open.
gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_,
                   .window_event = WindowEventKind::close_requested});
  return FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // keep holds the window until this handler returns, even if window_destroyed drops the app's
  // last reference.
  auto keep = self->shared_from_this();
  // Placement is tracked while window_ still names the widget.
  self->track_placement();
  // From here every request and query fails with window_gone, including jobs already posted.
  self->alive_ = false;
  if (self->content_) {
    // The handlers are disconnected and unregistered before the content manager is unreferenced.
    // This stops a late message from reaching a window being torn down.
    if (self->message_handler_) g_signal_handler_disconnect(self->content_, self->message_handler_);
    if (self->navigation_handler_) {
      g_signal_handler_disconnect(self->content_, self->navigation_handler_);
      webkit_user_content_manager_unregister_script_message_handler_in_world(self->content_, kNavigationHandler,
                                                                             kBridgeWorld);
    }
    webkit_user_content_manager_unregister_script_message_handler_in_world(self->content_, kBridgeHandler,
                                                                           kBridgeWorld);
    g_object_unref(self->content_);
    self->content_ = nullptr;
  }
  self->window_ = nullptr;
  self->menu_bar_ = nullptr;
  // Nothing will confirm a switch of a window that is gone.
  self->release_fullscreen_waiters(kAllWaiters);
  // kAllWaiters drops every placement expectation, so the queries still waiting are answered now.
  self->settle_placement(kAllWaiters);
  self->view_ = nullptr;
  // The app is told last, after the window's state has been cleared.
  self->app_.window_destroyed(self->label_);
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_, .window_event = WindowEventKind::focused});
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // Keys held when focus leaves will send their releases elsewhere, so the set of pressed keys
  // starts empty again.
  self->keys_down_.clear();
  self->app_.emit({.kind = RunEvent::Kind::window, .label = self->label_, .window_event = WindowEventKind::unfocused});
  return FALSE;
}

}  // namespace tolvenmark::shell::gtk
