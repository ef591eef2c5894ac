// The application: the builder that registers the program's hooks and services, the running
// application with its managed state, windows, menu, dialogs, paths and the main thread, and the
// run events. Backends (platform/shell/gtk, platform/shell/sim) build an Application from an
// AppBuilder and a ShellContext.
//
//   AppBuilder builder;
//   builder.single_instance(on_second_instance)
//       .window_state({.file_name = ".window-state.json", .denylist = {"library"}})
//       .dialogs()
//       .on_command(dispatch_command)
//       .setup(setup_app);
//   auto app = gtk::build(std::move(builder), std::move(context));    // or sim::build in tests
//   (*app)->run(on_run_event);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/admission.h"
#include "platform/shell/command.h"
#include "platform/shell/dialog.h"
#include "platform/shell/local_pages.h"
#include "platform/shell/menu.h"
#include "platform/shell/types.h"
#include "platform/shell/window.h"

namespace tolvenmark::rt {
class Runtime;
}

namespace tolvenmark::shell {

class App;

// The application's main loop as work that may outlive the application reaches it (a worker's late
// answer to a page call). Held by shared pointer; the shell closes it first thing when the
// application is destroyed, and every post after that is refused, so no late post reaches freed memory.
class PostTarget {
 public:
  explicit PostTarget(App& app) : app_(&app) {}

  // False once closed.
  bool is_main_thread() const;
  // App::defer while the application lives; refused once closed.
  Result<void> defer(std::move_only_function<void()> job);
  // Waits for a post in progress, then refuses every later one.
  void close();

 private:
  mutable std::mutex mutex_;
  App* app_;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized };

struct RunEvent {
  enum class Kind { ready, resumed, window, webview, exit_requested, exit };
  Kind kind = Kind::ready;
  std::string label{};                          // window and webview events
  WindowEventKind window_event = WindowEventKind::destroyed;
  std::optional<int> exit_code{};               // exit_requested
};

using SetupHook = std::function<Result<void>(App& app)>;
// Answers whether it took the call; a call it did not take is rejected with not_found_text.
using CommandHandler = std::function<bool(App& app, CommandCall& call)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
using MenuEventHandler = std::function<void(App& app, std::string_view item_id)>;
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;

// The window-position store: size, position, maximized and fullscreen state of each window, restored
// when it is created and stored when the program exits.
struct WindowStateSettings {
  std::string file_name = ".window-state.json";  // in the configuration directory
  std::vector<std::string> denylist{};             // labels neither restored nor stored
};

class AppBuilder {
 public:
  AppBuilder& setup(SetupHook hook) { setup_ = std::move(hook); return *this; }
  AppBuilder& on_command(CommandHandler handler) { on_command_ = std::move(handler); return *this; }
  // One instance per user: a second launch hands its arguments and working directory to the
  // running instance (on its main thread) and exits with code 0 while the application is built.
  AppBuilder& single_instance(SecondInstanceHandler handler) { second_instance_ = std::move(handler); return *this; }
  AppBuilder& window_state(WindowStateSettings settings) { window_state_ = std::move(settings); return *this; }
  AppBuilder& dialogs() { dialogs_ = true; return *this; }

  const SetupHook& setup_hook() const { return setup_; }
  const CommandHandler& command_handler() const { return on_command_; }
  const std::optional<SecondInstanceHandler>& second_instance_handler() const { return second_instance_; }
  const std::optional<WindowStateSettings>& window_state_settings() const { return window_state_; }
  bool has_dialogs() const { return dialogs_; }

 private:
  SetupHook setup_;
  CommandHandler on_command_;
  std::optional<SecondInstanceHandler> second_instance_;
  std::optional<WindowStateSettings> window_state_;
  bool dialogs_ = false;
};

// What the shell takes from the program's compiled-in context.
struct ShellContext {
  std::string product_name{};
  std::string version{};
  std::string identifier{};  // names the per-user directories
  std::shared_ptr<const LocalPageServer> pages{};
  std::shared_ptr<const CommandGate> gate{};
  WindowIcon icon{};
  std::shared_ptr<rt::Runtime> runtime{};  // the async runtime the program's tasks run on
};

class App {
 public:
  virtual ~App() = default;

  // The main loop for work that may outlive the application.
  const std::shared_ptr<PostTarget>& post_target() const { return post_target_; }

  // Managed state: one value of each type, shared by every thread, alive until the process ends.
  // manage answers false (and keeps the first) when a value of the type is already managed.
  template <typename T>
  bool manage(std::shared_ptr<T> value) { return manage_any(typeid(T), std::move(value)); }
  template <typename T>
  std::shared_ptr<T> state() const { return std::static_pointer_cast<T>(state_any(typeid(T))); }

  virtual const ShellContext& context() const = 0;
  rt::Runtime& runtime() const { return *context().runtime; }

  // The main thread.
  virtual bool is_main_thread() const = 0;
  // Runs the job on the main thread: at once when called there, else queued behind earlier posts.
  // Fails when the event loop no longer takes work.
  virtual Result<void> post(std::move_only_function<void()> job) = 0;
  // Queues the job behind earlier posts, also when called on the main thread.
  virtual Result<void> defer(std::move_only_function<void()> job) = 0;

  // Windows.
  // Lets the shell start what the next window on this profile (its webview data directory, or the
  // default one) will need, such as the engine's page process, while the caller goes on with other
  // work. Shows nothing and loads no page; a shell with nothing to start does nothing.
  virtual void prepare_window(const std::optional<std::filesystem::path>& data_directory) { (void)data_directory; }
  virtual Result<std::shared_ptr<WebviewWindow>> create_window(WindowSpec spec) = 0;
  virtual std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) const = 0;

  // The application menu, attached to every window created after it was set.
  virtual Result<void> set_menu(std::shared_ptr<MenuBar> menu) = 0;
  virtual void on_menu_event(MenuEventHandler handler) = 0;

  // The dialog service; null when the builder did not register it.
  virtual DialogService* dialogs() = 0;
  // The system's own message box with one OK button, no owner; blocks until it is closed.
  virtual void show_system_message_box(std::string title, std::string text, DialogKind kind) = 0;

  // Per-user directories named after the identifier, and the installation's resource directory.
  virtual Result<std::filesystem::path> local_data_dir() const = 0;
  virtual Result<std::filesystem::path> log_dir() const = 0;
  virtual Result<std::filesystem::path> config_dir() const = 0;
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // Opens a URL with the system's default handler (normally the default browser).
  virtual Result<void> open_url(std::string_view url) = 0;
  // The embedded browser's version text; none when it cannot be had.
  virtual std::optional<std::string> webview_version() const = 0;

  // Ends the process and starts the program again. Does not return in the real shell.
  virtual void restart() = 0;
  // Asks the event loop to end the process with this code. Fails when the request cannot be
  // delivered; the caller then runs cleanup_before_exit and ends the process itself.
  virtual Result<void> exit(int code) = 0;
  virtual void cleanup_before_exit() = 0;

 protected:
  App() = default;
  // Every shell calls this first in its destructor, while all of it still lives.
  void close_posts() { post_target_->close(); }

  bool manage_any(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_any(std::type_index type) const;

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::shared_ptr<PostTarget> post_target_ = std::make_shared<PostTarget>(*this);
};

// A built application.
class Application {
 public:
  virtual ~Application() = default;
  virtual App& app() = 0;
  // Runs the event loop: calls the setup hook once when the loop is ready (a failed setup ends the
  // program with "Failed to setup app: " and the error on standard error), then delivers run events.
  // The real shell never returns from it; the simulated shell returns after setup and the test pumps.
  virtual void run(RunEventHandler on_event) = 0;
};

}  // namespace tolvenmark::shell
