// The simulated window shell: a deterministic, in-process implementation of the shell interface for
// tests. The test's thread is the main thread: posted work runs only when the test pumps, time moves
// only when the test advances the runtime's VirtualClock, pages are scripts that answer evaluations,
// and page commands take the same road (admission, arguments, handler, answers) as in the real shell.
//
//   rt::VirtualClock clock;
//   auto runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.clock = &clock});
//   auto app = sim::SimApp::build(std::move(builder), make_shell_context(context, runtime),
//                                 {.clock = &clock, .local_data_dir = dir});
//   (*app)->run(on_run_event);                        // runs the setup hook
//   (*app)->pump();                                   // the main loop's queued work
//   (*app)->script_page("https://site/trainer/", {.on_eval = [](auto) { return EvalReply::string("..."); }});
//   auto call = (*app)->invoke("main", "connection_action", R"({"action":"start"})");
//   (*app)->advance(std::chrono::seconds(30));        // timers fire, their posts run
//   (*app)->answer_dialog(0, DialogAnswer::first);    // the answer runs on a dialog thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/command.h"
#include "platform/shell/controller.h"
#include "platform/shell/dialog.h"
#include "platform/shell/local_pages.h"

namespace tolvenmark::rt {
class VirtualClock;
}

namespace tolvenmark::shell::sim {

// How a scripted page answers one evaluation.
struct EvalReply {
  enum class Kind { answer, no_answer, drop };
  Kind kind = Kind::answer;
  std::string json = "null";  // the result as the browser hands it over

  // The result JSON text itself, e.g. "null" (what a script that threw yields).
  static EvalReply value(std::string json) { return {Kind::answer, std::move(json)}; }
  // A string result: its JSON literal (what an evaluated JSON.stringify(...) yields).
  static EvalReply string(std::string_view text) { return {Kind::answer, json_string(text)}; }
  // Never answers; the callback is dropped when the document is replaced or the window closes.
  static EvalReply silent() { return {Kind::no_answer, {}}; }
  // The callback is dropped at once without being called.
  static EvalReply dropped() { return {Kind::drop, {}}; }
};

class SimApp;

struct PageScript {
  std::function<EvalReply(std::string_view script)> on_eval{};  // empty: every evaluation yields "null"
  std::optional<std::int32_t> http_status = 200;               // none: the browser does not report it
  bool load_fails = false;                                     // the navigation completes unsuccessfully
  std::optional<std::string> redirect_to{};                      // the server redirects there
  // The server takes the request and never answers: the load starts and goes on, and the document
  // shown before stays (evaluations reach it).
  bool never_answers = false;
  // Runs on the main thread after the document finished loading (a page script at its start).
  std::function<void(SimApp& app, const std::string& label)> on_loaded{};
};

struct Placement {
  PhysicalSize inner_size{};
  PhysicalPosition outer_position{};
  bool maximized = false;
  bool fullscreen = false;
  friend bool operator==(const Placement&, const Placement&) = default;
};

struct SimOptions {
  rt::VirtualClock* clock = nullptr;  // the runtime's clock; advance() needs it
  std::optional<std::filesystem::path> local_data_dir{};
  std::optional<std::filesystem::path> log_dir{};
  std::optional<std::filesystem::path> config_dir{};
  std::optional<std::filesystem::path> resource_dir{};
  std::optional<std::string> webview_version = std::string("sim-1.0");
  std::vector<Monitor> monitors{Monitor{"sim-0", {1920, 1080}, {0, 0}, 1.0, {{0, 0}, {1920, 1040}}}};
  std::optional<std::size_t> primary_monitor = 0;
  // The window-position store's saved placements, restored at creation unless the label is denied.
  std::map<std::string, Placement> saved_placements{};
  // The user's documents and home folders, where save dialogs open first (SaveFolders).
  std::optional<std::filesystem::path> documents_dir{};
  std::filesystem::path home_dir{};
};

// What a window looks like now.
struct WindowSnapshot {
  std::string label{};
  std::string url{};
  std::string title{};
  LogicalSize requested_inner_size{};
  std::optional<LogicalSize> min_inner_size{};
  PhysicalSize inner_size{};
  PhysicalPosition outer_position{};
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  bool focused = false;
  bool has_menu = false;
  bool menu_visible = false;
  std::vector<std::string> initialization_scripts{};
  std::optional<std::filesystem::path> data_directory{};
  std::optional<bool> browser_accelerator_keys_enabled{};
  std::optional<bool> zoom_control_enabled{};
  std::optional<ServedPage> last_served{};  // the local page the shell served for the current document
  std::vector<std::string> evaluated_scripts{};
  std::size_t navigation_starting_handlers = 0;
  std::size_t navigation_completed_handlers = 0;
  std::size_t process_failed_handlers = 0;
  std::size_t accelerator_key_handlers = 0;
};

// One page command as the page sees it.
struct InvokeOutcome {
  enum class State { pending, resolved_json, resolved_bytes, rejected };
  State state = State::pending;
  std::string json{};  // the resolved or rejected JSON value
  SealedBytes bytes{};  // a raw answer: the sealed memory file the page was given
  std::vector<std::pair<std::uint64_t, std::string>> channel_messages{};  // in arrival order
  // The thread that destroyed the page side of the call, once it is gone.
  std::optional<std::thread::id> released_on{};
};

struct ShownMessageDialog {
  std::uint64_t id = 0;
  MessageDialog dialog{};
};

struct ShownSaveDialog {
  std::uint64_t id = 0;
  SaveDialog dialog{};
  std::filesystem::path folder{};  // the folder it opened in
};

struct SystemMessageBox {
  std::string title{};
  std::string text{};
  DialogKind kind = DialogKind::info;
};

class SimWindow;
class SimController;
class SimDialogs;

class SimApp final : public App, public Application {
 public:
  static Result<std::unique_ptr<SimApp>> build(AppBuilder builder, ShellContext context, SimOptions options = {});
  ~SimApp() override;

  // Application
  App& app() override { return *this; }
  void run(RunEventHandler on_event) override;

  // App
  const ShellContext& context() const override { return context_; }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<void> post(std::move_only_function<void()> job) override;
  Result<void> defer(std::move_only_function<void()> job) override;
  Result<std::shared_ptr<WebviewWindow>> create_window(WindowSpec spec) override;
  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) const override;
  Result<void> set_menu(std::shared_ptr<MenuBar> menu) override;
  void on_menu_event(MenuEventHandler handler) override;
  DialogService* dialogs() override;
  void show_system_message_box(std::string title, std::string text, DialogKind kind) override;
  Result<std::filesystem::path> local_data_dir() const override;
  Result<std::filesystem::path> log_dir() const override;
  Result<std::filesystem::path> config_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;
  Result<void> open_url(std::string_view url) override;
  std::optional<std::string> webview_version() const override { return options_.webview_version; }
  void restart() override;
  Result<void> exit(int code) override;
  void cleanup_before_exit() override;

  // --- The test's side. Call on the main thread (the thread that built the app). ---

  // Runs queued main-thread work until the queue is empty; answers how many jobs ran.
  std::size_t pump();
  // How many jobs wait for the main loop: a post from another thread has arrived once it counts.
  std::size_t queued_jobs() const;
  // Pumps until `done` holds, waiting in real time for posts from other threads, at most `limit`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Pumps, advances the virtual clock (its due timers fire), pumps again.
  void advance(std::chrono::steady_clock::duration by);

  // Pages: the script of the page at exactly this URL, or of the longest prefix given.
  void script_page(std::string url_or_prefix, PageScript script);
  // The page navigates itself (a link, a script): through the hooks like any navigation. `gesture`:
  // whether the user's click or key started it (a link the user follows) or the page's script alone.
  void page_navigates(std::string_view label, std::string url, UserGesture gesture = UserGesture::no);
  // The page asks for a new window (window.open, a target=_blank link).
  void page_opens_window(std::string_view label, std::string url, UserGesture gesture = UserGesture::no);
  // The page invokes a command through the bridge; the outcome fills in as answers arrive.
  std::shared_ptr<const InvokeOutcome> invoke(std::string_view label, std::string command,
                                              std::string args_json = "{}");

  // Arrangements: a request of a window ("" for every window) fails with this text from now on.
  // Request names are the member names: "navigate", "eval", "is_fullscreen", "create_window",
  // "set_menu", "open_url", ...
  void fail_request(std::string_view label, std::string request, std::string error);
  void clear_failures();
  // Runs on the requesting thread when a window request or query is made on another thread than the
  // main one, before it is carried to the main loop; it may hold the thread there. The system may
  // stop such a thread between two requests at any time: a test that holds it orders its requests
  // against the main loop's.
  using RequestWatcher = std::function<void(std::string_view label, std::string_view request)>;
  void watch_requests_off_main(RequestWatcher watcher);
  // A controller call ("browser_process_id", "add_navigation_starting", "set_zoom_control_enabled", ...)
  // fails with this HRESULT.
  void fail_controller(std::string_view label, std::string call, HResult result);
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
  // Moves or resizes a window as the user or the desktop would.
  void place_window(std::string_view label, Placement placement);
  void minimize_window(std::string_view label);

  // Controller events, as the browser would raise them.
  void raise_process_failed(std::string_view label, ProcessFailed event);
  // Returns the event as the handlers left it (handled or not) and each handler's answer.
  std::pair<AcceleratorKeyPressed, std::vector<HResult>> press_key(std::string_view label,
                                                                   AcceleratorKeyPressed event);

  // The user's actions.
  void activate_menu(std::string_view item_id);
  // A key pressed while the window rather than its page has the focus: the menu item with this
  // accelerator (e.g. "F11") is activated when it is enabled, whether the menu bar is shown or not.
  // Answers whether an item took the key.
  bool press_accelerator(std::string_view keys);
  void user_closes(std::string_view label);
  void launch_second_instance(std::vector<std::string> arguments, std::string working_directory);

  // Dialogs.
  std::vector<ShownMessageDialog> open_dialogs() const;
  // Answers an open message dialog; its callback runs on a dialog thread while this pumps.
  bool answer_dialog(std::size_t index, DialogAnswer answer);
  std::vector<ShownSaveDialog> open_save_dialogs() const;
  bool answer_save_dialog(std::size_t index, SaveChoice choice);
  // The next save dialogs answer at once with these choices, in order.
  void queue_save_choice(SaveChoice choice);
  std::vector<SystemMessageBox> system_message_boxes() const;

  // Records.
  std::optional<WindowSnapshot> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::vector<std::string> opened_urls() const;
  // Every URL whose request left the browser: the navigations the hooks let through, each hop of a
  // redirect that was let through, in order.
  std::vector<std::string> requested_urls() const;
  int restarts() const;
  std::optional<int> exit_code() const;
  bool loop_ended() const;
  std::optional<std::string> setup_error() const { return setup_error_; }
  const std::vector<RunEvent>& run_events() const { return run_events_; }
  std::shared_ptr<MenuBar> menu() const;
  std::map<std::string, Placement> stored_placements() const;
  std::vector<std::pair<std::vector<std::string>, std::string>> second_instances() const;

 private:
  friend class SimWindow;
  friend class SimController;
  friend class SimDialogs;

  SimApp(AppBuilder builder, ShellContext context, SimOptions options);

  Result<void> enqueue(std::move_only_function<void()> job);
  std::optional<std::string> arranged_failure(std::string_view label, std::string_view request) const;
  std::optional<HResult> arranged_hresult(std::string_view label, std::string_view call) const;
  void request_made(std::string_view label, std::string_view request) const;
  const PageScript* page_for(std::string_view url) const;
  std::shared_ptr<SimWindow> find_window(std::string_view label) const;
  void emit(RunEvent event);
  void navigate_now(const std::shared_ptr<SimWindow>& window, std::string url,
                    UserGesture gesture = UserGesture::no);
  void destroy_window(const std::shared_ptr<SimWindow>& window);
  void end_loop();
  void record_request(std::string url);
  // Runs a dialog's answer on a dialog thread of its own while the main loop keeps turning.
  void run_answer(DialogAnswerHandler& handler, DialogAnswer answer);
  std::vector<Monitor> monitors_now() const;
  std::optional<Monitor> primary_now() const;

  AppBuilder builder_;
  ShellContext context_;
  SimOptions options_;
  std::thread::id main_thread_;

  mutable std::mutex mutex_;  // the queue, the window table, arrangements and records
  std::condition_variable queue_changed_;
  std::deque<std::move_only_function<void()>> queue_;
  bool ended_ = false;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::map<std::pair<std::string, std::string>, HResult> controller_failures_;
  std::shared_ptr<const RequestWatcher> request_watcher_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> requested_urls_;
  int restarts_ = 0;
  std::optional<int> exit_code_;
  std::vector<SystemMessageBox> message_boxes_;
  std::map<std::string, Placement> stored_placements_;
  std::vector<std::pair<std::vector<std::string>, std::string>> second_instances_;

  // Main thread only.
  RunEventHandler on_run_event_;
  MenuEventHandler on_menu_event_;
  std::shared_ptr<MenuBar> menu_;
  std::vector<std::pair<std::string, PageScript>> pages_;
  std::optional<std::string> setup_error_;
  std::vector<RunEvent> run_events_;
  std::uint64_t next_navigation_id_ = 0;
  std::uint32_t next_pid_ = 4000;
  std::unique_ptr<SimDialogs> dialogs_;
};

}  // namespace tolvenmark::shell::sim
