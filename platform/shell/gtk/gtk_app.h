// Internal to the GTK backend: the application and its windows. Includes GTK and WebKit.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/gtk/web_process_gate.h"
#include "platform/single_instance/single_instance.h"
#include "platform/window_state/window_state.h"

namespace tolvenmark::shell::gtk {

class GtkShellWindow;

class GtkApp final : public App, public Application {
 public:
  GtkApp(AppBuilder builder, ShellContext context);
  ~GtkApp() override;

  // Set up everything build() promises: GTK, the guard, the store, the web-process extension.
  Result<void> start();

  // Application
  App& app() override { return *this; }
  void run(RunEventHandler on_event) override;

  // App
  const ShellContext& context() const override { return context_; }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<void> post(std::move_only_function<void()> job) override;
  Result<void> defer(std::move_only_function<void()> job) override;
  void prepare_window(const std::optional<std::filesystem::path>& data_directory) override;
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
  std::optional<std::string> webview_version() const override;
  void restart() override;
  Result<void> exit(int code) override;
  void cleanup_before_exit() override;

  // For the windows (main thread).
  const AppBuilder& builder() const { return builder_; }
  WebKitWebContext* web_context(const std::optional<std::filesystem::path>& data_directory);
  // The hidden view of prepare_window, loading nothing of its own, whose web process starts while
  // the program goes on. The next window asks for it: on the same profile it builds its view as a
  // related view (sharing that process and the content manager made for it); either way the app
  // lets go of it then.
  struct PreparedView {
    WebKitWebView* view = nullptr;  // owned by the caller, who destroys it once its own view exists
    WebKitUserContentManager* content = nullptr;  // a new reference
    // Destroys the view, if any: once the window's own view exists, or when it is not wanted.
    void release_view();
  };
  PreparedView take_prepared_view(const std::optional<std::filesystem::path>& data_directory);
  window_state::WindowStateStore* window_store() { return window_store_.get(); }
  void emit(RunEvent event);
  void window_destroyed(const std::string& label);
  GtkWidget* build_menu_bar(GtkAccelGroup* accelerators);
  // An item's accelerator was pressed in a window: its activation, when the item is enabled.
  void activate_menu_item(const std::string& id);
  GtkWindow* native_window(std::string_view label) const;
  // The window of the program the user works in, besides `except`: the focused one, else the one
  // shown longest; none when no other window is shown.
  std::shared_ptr<GtkShellWindow> window_in_use(const GtkShellWindow& except) const;
  // The window whose webview shows the page with this id (the web process's name for it).
  std::shared_ptr<GtkShellWindow> window_of_page(std::uint64_t page_id) const;

 private:
  // The identifier the per-user directories are named after.
  std::string_view identifier() const;
  void drain();
  void store_placements();
  void end_loop();
  // SIGTERM, SIGHUP and SIGINT, answered on the main loop by end_on_request.
  void answer_end_signals();
  // Closes the windows and asks the loop to end with 0, as the user's closing of the program does.
  void end_on_request();
  // Every road that ends the process ends here: the clean-up, then the end with `code`.
  [[noreturn]] void finish(int code);
  void apply_menu_change(const MenuNode& node);

  AppBuilder builder_;
  ShellContext context_;
  std::thread::id main_thread_;

  std::mutex queue_mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  bool accepting_ = true;
  bool drain_scheduled_ = false;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;

  // Main thread only.
  RunEventHandler on_run_event_;
  MenuEventHandler on_menu_event_;
  std::shared_ptr<MenuBar> menu_;
  std::multimap<const MenuNode*, GtkWidget*> menu_widgets_;
  std::map<std::string, WebKitWebContext*> web_contexts_;
  PreparedView prepared_{};
  std::optional<std::filesystem::path> prepared_directory_{};
  std::uint64_t windows_opened_ = 0;
  bool loop_running_ = false;
  bool exiting_ = false;
  bool end_signalled_ = false;
  int exit_code_ = 0;

  std::unique_ptr<DialogService> dialogs_;
  std::unique_ptr<WebProcessGate> navigation_gate_;
  std::string web_process_directory_;
  std::unique_ptr<single_instance::Guard> guard_;
  // Set by the first clean-up: a road that cleaned up before its last step (a restart starts the
  // next program only once the guard is free) does not store and release a second time.
  std::atomic<bool> cleaned_up_ = false;
  std::unique_ptr<window_state::WindowStateStore> window_store_;
  std::vector<std::string> arguments_;
  std::string executable_;  // what starts this program again (its installation's launcher)
};

// Creates the dialog service (gtk_dialogs.cpp).
std::unique_ptr<DialogService> make_dialog_service(GtkApp& app);

// Keys (keys.cpp): the virtual-key code of a GDK key value (0 when it has none), and the GTK form
// of an accelerator text such as "Ctrl+Shift+I" (empty when it cannot be read).
std::uint32_t virtual_key(guint keyval);
std::string gtk_accelerator_text(std::string_view keys);

}  // namespace tolvenmark::shell::gtk
