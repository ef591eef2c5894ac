// Internal to the GTK backend: one window with its webview, its bridge and its controller surface.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/gtk/default_placement.h"
#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/window.h"

namespace tolvenmark::shell::gtk {

class GtkShellWindow;

inline std::string window_gone(const std::string& label) { return "the window " + label + " is gone"; }
inline constexpr const char* kPositionUnknown = "the display does not tell where windows are";

inline std::string uri_of(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

class GtkController final : public BrowserController {
 public:
  explicit GtkController(GtkShellWindow& window) : window_(window) {}
  Fallible<std::uint32_t> browser_process_id() override;
  Fallible<> add_navigation_starting(NavigationStartingHandler handler) override;
  Fallible<> add_navigation_completed(NavigationCompletedHandler handler) override;
  Fallible<> add_process_failed(ProcessFailedHandler handler) override;
  Fallible<> add_accelerator_key_pressed(AcceleratorKeyHandler handler) override;
  Fallible<> set_browser_accelerator_keys_enabled(bool enabled) override;
  Fallible<> set_zoom_control_enabled(bool enabled) override;

 private:
  friend class GtkShellWindow;
  GtkShellWindow& window_;
  std::vector<NavigationStartingHandler> navigation_starting_;
  std::vector<NavigationCompletedHandler> navigation_completed_;
  std::vector<ProcessFailedHandler> process_failed_;
  std::vector<AcceleratorKeyHandler> accelerator_keys_;
  bool browser_keys_enabled_ = true;
  bool zoom_enabled_ = true;
};

// How long a fullscreen switch waits for the window manager's confirmation, in milliseconds.
inline constexpr guint kFullscreenConfirmLimit = 1000;
// How long a geometry query waits for the window manager to confirm a placement asked of it (the
// first placement of a new window, a restored maximized or fullscreen state, a size or a position),
// in milliseconds. There may be no confirmation: a window manager may refuse or adjust the request.
inline constexpr guint kPlacementConfirmLimit = 2000;
// How long a fullscreen request waits for the frame of the switch before it, in milliseconds.
inline constexpr guint kSwitchFrameLimit = 500;

class GtkShellWindow final : public WebviewWindow, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkApp& app, WindowSpec spec);
  ~GtkShellWindow() override;

  // Builds the widgets and starts the first load; `sequence` numbers the program's windows in the
  // order they opened. Main thread.
  Result<void> open(std::uint64_t sequence);
  std::uint64_t sequence() const { return sequence_; }

  const std::string& label() const override { return label_; }

  Result<bool> is_fullscreen() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<bool> knows_position() override;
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

  // Main thread.
  GtkWindow* native() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* view() const { return view_; }
  bool alive() const { return alive_.load(); }
  // Delivers a channel message into the page's bridge.
  void deliver_channel_message(std::uint64_t generation, std::uint64_t channel_id, const std::string& json);
  // The placement to keep in the window-position store.
  window_state::SavedPlacement placement() const { return placement_; }
  // Hands a raw answer's memory file to the page's process for the document of `generation`;
  // the token the document takes it by, or nothing when that document is gone or the file cannot
  // be sent.
  std::optional<std::uint64_t> send_raw_answer(std::uint64_t generation, const SealedBytes& bytes);
  // Whether the main frame's document request of a load (or of its next redirect hop) may leave;
  // the web process asks just before it does, and cancels a refused one.
  bool decide_document_request(DocumentRequest kind, const std::string& uri);

 private:
  friend class GtkController;

  // Runs a query on the main thread against a live window.
  template <typename T>
  Result<T> query(std::move_only_function<Result<T>(GtkShellWindow&)> job);
  Result<void> request(std::move_only_function<Result<void>(GtkShellWindow&)> job);

  void restore_placement();
  void place_beside_window_in_use(const std::optional<window_state::SavedPlacement>& saved);
  void keep_default_placement();
  void await_fullscreen(bool fullscreen, std::move_only_function<void()> on_confirmed);
  static constexpr std::uint64_t kNoWaiter = 0;
  static constexpr std::uint64_t kAllWaiters = ~std::uint64_t{0};
  void release_fullscreen_waiters(std::uint64_t expired);
  void track_placement();
  // A query of the window's geometry or state, answered once the window manager has confirmed the
  // placement changes asked of it (or their time limit has passed); until then it would read the
  // geometry of before, or none at all.
  template <typename T>
  Result<T> settled_query(std::move_only_function<Result<T>(GtkShellWindow&)> job);
  Result<void> await_settled();
  // On the main thread: handles the display's window events, and no other event, until `done`
  // holds; the confirmations whose time limits pass meanwhile are given up (gtk_window_manager_wait.cpp).
  void wait_for_window_manager(const std::function<bool()>& done);
  // The earliest time limit (monotonic microseconds) of a confirmation waited for.
  std::int64_t next_confirmation_deadline() const;
  void expire_confirmations(std::int64_t now_us);
  void expect_placement(std::function<bool(GtkShellWindow&)> confirmed);
  // Drops the expectations now met, and the one numbered `expired` (kAllWaiters: all of them); once
  // none is left the waiting queries are answered.
  void settle_placement(std::uint64_t expired);
  bool placement_settled() const { return expected_placement_.empty(); }
  // Runs `on_limit` after `milliseconds` unless the window is gone by then.
  void after_limit(guint milliseconds, std::move_only_function<void(GtkShellWindow&)> on_limit);
  bool wayland() const;
  bool placed_freely() const;
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  std::vector<Monitor> monitors() const;
  double scale() const;

  // Signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static void on_navigation_announced(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  // Whether the top document announced a navigation to this URL just now (used up when it did).
  bool take_announcement(const std::string& uri);
  // Whether a load to this URL was allowed at its navigation decision just now (used up when it was).
  bool take_decided_at_action(const std::string& uri);
  // The user's gesture of the page's navigation to this URL that the engine decided and that has
  // not started yet (used up when there was one); none when there was none.
  std::optional<UserGesture> take_page_action(const std::string& uri);
  void note_page_action(std::string uri, std::optional<std::uint64_t> gesture);
  // The user's input a navigation action came from, when the engine says a gesture started it: the
  // latest click or key press (none before the first).
  std::optional<std::uint64_t> gesture_of(WebKitNavigationAction* action) const;
  // A gesture counts for the first request that tells it: the engine marks every request of one click
  // or key handler (and of the timers it sets) as a gesture, so the later ones are told as none.
  UserGesture spend_gesture(std::optional<std::uint64_t> gesture);
  bool latest_page_action_is(const std::string& uri) const;
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsive(GObject*, GParamSpec*, gpointer self);
  static void on_zoom(GObject*, GParamSpec*, gpointer self);
  static gboolean on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  bool decide_navigation(const std::string& url, UserGesture gesture);
  // A load the program asks for; the hook decides it before its request leaves.
  void load(const std::string& uri);
  // The hook's decision of a new top-level navigation, or of a redirect hop of the current one.
  bool decide_start(const std::string& uri, UserGesture gesture = UserGesture::no);
  // The page's own load, decided when its URL is known; a refused one is stopped unless its
  // request is cancelled already.
  bool begin_load(const std::string& uri, bool stop_refused = true, std::optional<UserGesture> gesture = std::nullopt);
  bool redirect_navigation(const std::string& uri);
  // A navigation to a document the engine makes without a request, held until it is known whether
  // it can be a frame's, then decided.
  void decide_without_request(WebKitPolicyDecision* decision, std::string uri, std::optional<std::uint64_t> gesture);
  // The current navigation ended and left the shown document in place.
  void keep_document(const std::string& uri);
  void raise_process_failed(ProcessFailed event);

  GtkApp& app_;
  std::uint64_t sequence_ = 0;
  std::string label_;
  WindowSpec spec_;
  GtkController controller_;

  // Main thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  gulong message_handler_ = 0;
  gulong navigation_handler_ = 0;
  std::atomic<bool> alive_{false};
  std::uint64_t document_generation_ = 0;
  std::uint64_t last_raw_answer_ = 0;
  bool navigation_denied_ = false;
  GdkWindowState state_ = GdkWindowState(0);
  window_state::SavedPlacement placement_{};
  std::uint64_t navigation_id_ = 0;
  std::uint64_t last_navigation_id_ = 0;
  std::optional<std::int32_t> navigation_error_{};
  bool navigation_open_ = false;
  bool navigation_redirected_ = false;
  // The current navigation's document has replaced the one shown before.
  bool navigation_committed_ = false;
  bool main_load_provisional_ = false;
  bool response_seen_ = false;
  std::optional<std::string> program_load_{};
  // Decided at the navigation decision already: the next load start, the next redirect hop.
  std::optional<std::string> decided_start_{};
  std::optional<std::string> decided_hop_{};
  std::uint64_t pending_navigation_id_ = 0;
  // The user's gesture of the decided navigation, and of the current one: its redirect hops are
  // decided with it.
  UserGesture pending_gesture_ = UserGesture::no;
  UserGesture navigation_gesture_ = UserGesture::no;
  // The URL the current main-frame load (or its latest hop) was decided for.
  std::string load_uri_{};
  // A load the web process asked about before the view reported its start: the next start is it.
  struct QueriedStart {
    std::string uri;
    bool allowed;
  };
  std::optional<QueriedStart> queried_start_{};
  // A load the page started whose URL the view has not named yet; the URL of the shown document.
  bool awaiting_start_ = false;
  // Destinations the top document announced, with the monotonic time of the announcement.
  std::vector<std::pair<std::string, std::int64_t>> announced_;
  // Loads allowed at their navigation decision, with the monotonic time of the decision.
  std::vector<std::pair<std::string, std::int64_t>> decided_at_action_;
  // Navigation decisions of the page's own loads (and of its frames': a decision does not say
  // whose), oldest first: only a request that follows one of these can be the main frame's
  // navigation; a fetch of the page's own address follows none.
  // Each keeps the user's gesture the engine told with it, for the decision its load gets later.
  struct PageAction {
    std::string uri;
    std::optional<std::uint64_t> gesture;
  };
  std::vector<PageAction> page_actions_;
  std::string committed_uri_{};
  std::string failed_uri_{};
  // The engine's error page for a failed load is a load of its own under the failed URL; it is
  // no navigation of the page, so it passes no hook and raises no controller event.
  std::string error_page_uri_{};
  bool error_page_load_ = false;
  std::set<guint16> keys_down_;
  // The user's clicks and key presses in the window (a key's auto-repeat is no new one), numbered,
  // and the latest one a request has told as its gesture.
  std::uint64_t user_inputs_ = 0;
  std::uint64_t gesture_spent_ = 0;
  struct FullscreenWaiter {
    std::uint64_t id;
    bool fullscreen;
    std::move_only_function<void()> on_confirmed;
    std::int64_t deadline_us;  // monotonic
  };
  std::vector<FullscreenWaiter> fullscreen_waiters_;
  // Under Wayland a fullscreen switch takes hold in the compositor only with the first frame the
  // window commits in the new state: a request to switch back before that frame is lost (weston
  // drops it). Such a request waits for the frame, or for kSwitchFrameLimit.
  bool switch_frame_pending_ = false;
  std::vector<std::move_only_function<void(GtkShellWindow&)>> after_switch_frame_;
  void await_switch_frame();
  void switch_frame_drawn();
  std::uint64_t last_fullscreen_waiter_ = 0;
  struct PlacementExpectation {
    std::uint64_t id;
    std::function<bool(GtkShellWindow&)> confirmed;
    std::int64_t deadline_us;  // monotonic
  };
  std::vector<PlacementExpectation> expected_placement_;
  std::uint64_t last_expectation_ = 0;
  std::vector<std::move_only_function<void()>> settled_waiters_;
  // What the window manager has confirmed: the window mapped, and its last configured client
  // rectangle (logical pixels); `configured_` is set by any configure event since the window was shown.
  // The work area a window placed beside another must lie on, until it is mapped; its size and minimum.
  std::optional<Rect> default_area_{};
  ClientSize default_size_{};
  bool mapped_ = false;
  bool configured_ = false;
  GdkRectangle configured_rect_{};
};

template <typename T>
Result<T> GtkShellWindow::query(std::move_only_function<Result<T>(GtkShellWindow&)> job) {
  if (!alive()) return fail(window_gone(label_));
  auto self = shared_from_this();
  return call_on_main<T>(app_, [self, job = std::move(job)]() mutable -> Result<T> {
    if (!self->alive()) return fail(window_gone(self->label_));
    return job(*self);
  });
}

}  // namespace tolvenmark::shell::gtk
