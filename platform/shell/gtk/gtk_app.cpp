#include "platform/shell/gtk/gtk_app.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/base/process_output.h"
#include "platform/fs/installation.h"
#include "platform/fs/user_dirs.h"
#include "platform/shell/gtk/engine_data.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/gtk/gtk_window.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/origins.h"

namespace tolvenmark::shell::gtk {

namespace {

constexpr const char* kLocalScheme = "tolvenmark";

// The desktop's requests to end the program: a logout or `kill`, a closed terminal, Ctrl-C.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The command line of this process as it was started, for handing over and for restarting.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string working_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Every request on the local page origin is answered by the program's page server. Other pages can
// reach this handler too (a fetch from a web page carries their Origin): those get nothing.
void on_local_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_local_page_url(uri)) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not a local page");
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (origin && kLocalPageOrigin != origin) {
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "local pages are not served to other origins");
    return;
  }
  const auto& pages = app->context().pages;
  if (!pages) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no local pages");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedPage page = pages->serve(path && *path ? path : "/");
  GBytes* body = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(out, "Content-Type", page.content_type.c_str());
  if (page.content_security_policy) {
    soup_message_headers_append(out, "Content-Security-Policy", page.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, out);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Desktops match a window to its launcher by the name of the desktop entry: on X by WM_CLASS (its
// instance is the program name, its class the program class), under Wayland by the toplevel's app
// id, which GTK takes from the program name. GTK derives the class from the program name as it
// starts (capitalised), so the class comes as its own option.
bool init_gtk_as(const std::string& identifier) {
  g_set_prgname(identifier.c_str());
  std::string program = identifier;
  std::string program_class = "--class=" + identifier;
  char* arguments[] = {program.data(), program_class.data(), nullptr};
  int count = 2;
  char** argv = arguments;
  return gtk_init_check(&count, &argv);
}

}  // namespace

Result<std::unique_ptr<Application>> build(AppBuilder builder, ShellContext context) {
  auto app = std::make_unique<GtkApp>(std::move(builder), std::move(context));
  TM_TRY_VOID(app->start());
  return std::unique_ptr<Application>(std::move(app));
}

GtkApp::GtkApp(AppBuilder builder, ShellContext context)
    : builder_(std::move(builder)), context_(std::move(context)), main_thread_(std::this_thread::get_id()) {}

GtkApp::~GtkApp() { close_posts(); }

Result<void> GtkApp::start() {
  // Before the guard is taken, so that from then on every request to end runs the clean-up.
  answer_end_signals();
  arguments_ = own_arguments();
  // A restart goes through the installation's launcher, which names the release installed by then.
  if (auto executable = fs::executable_path()) executable_ = fs::launcher_of_program(*executable).string();
  const std::string identifier(this->identifier());

  // The guard comes first: a second launch ends here, before it opens a display or a file.
  if (const auto& handler = builder_.second_instance_handler()) {
    auto directory = fs::runtime_dir();
    if (!directory) {
      stderr_line(fmt::format("single instance: {}; running without the guard", directory.error()));
    } else {
      auto outcome = single_instance::acquire({
          .directory = *directory,
          .identifier = identifier,
          .self = {arguments_, working_directory()},
          .on_launch =
              [this, handler = *handler](single_instance::Launch launch) {
                (void)defer([this, handler, launch = std::move(launch)]() mutable {
                  handler(*this, std::move(launch.arguments), std::move(launch.working_directory));
                });
              },
      });
      if (!outcome) {
        stderr_line(fmt::format("single instance: {}; running without the guard", outcome.error()));
      } else if (outcome->kind == single_instance::Outcome::Kind::handed_over) {
        finish(0);
      } else if (outcome->kind == single_instance::Outcome::Kind::unreachable) {
        stderr_line(fmt::format("single instance: the running instance cannot be reached ({})", outcome->detail));
      } else {
        guard_ = std::move(outcome->guard);
      }
    }
  }

  if (!init_gtk_as(identifier)) return fail("GTK cannot be initialised (is there a display?)");

  // Refused navigations of the page itself are cancelled in the web process before their request
  // leaves; without the extension they are stopped only once the UI process hears of them. Raw
  // answers reach the page only through the extension: without it they are refused.
  if (auto directory = web_process_directory()) {
    auto gate = WebProcessGate::open([this](std::uint64_t page_id, DocumentRequest kind, const std::string& uri) {
      auto window = window_of_page(page_id);
      return !window || window->decide_document_request(kind, uri);
    });
    if (gate) {
      navigation_gate_ = std::move(*gate);
      web_process_directory_ = std::move(*directory);
    } else {
      stderr_line("web process: " + gate.error());
    }
  } else {
    stderr_line("web process: the extension is missing; a page's own refused navigations may send their request");
  }

  if (const auto& settings = builder_.window_state_settings()) {
    auto directory = fs::config_dir(identifier);
    if (directory) {
      window_store_ = std::make_unique<window_state::WindowStateStore>(*directory / settings->file_name,
                                                                       settings->denylist);
      if (auto loaded = window_store_->load(); !loaded) {
        stderr_line("window state: " + loaded.error());
      }
    } else {
      stderr_line("window state: " + directory.error());
    }
  }

  if (builder_.has_dialogs()) dialogs_ = make_dialog_service(*this);
  return {};
}

// --- main thread ---

Result<void> GtkApp::post(std::move_only_function<void()> job) {
  if (is_main_thread()) {
    {
      std::lock_guard lock(queue_mutex_);
      if (!accepting_) return fail(kEventLoopGone);
    }
    job();
    return {};
  }
  return defer(std::move(job));
}

Result<void> GtkApp::defer(std::move_only_function<void()> job) {
  std::lock_guard lock(queue_mutex_);
  if (!accepting_) return fail(kEventLoopGone);
  queue_.push_back(std::move(job));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return {};
}

void GtkApp::drain() {
  std::deque<std::move_only_function<void()>> jobs;
  {
    std::lock_guard lock(queue_mutex_);
    jobs.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& job : jobs) job();
}

void GtkApp::run(RunEventHandler on_event) {
  on_run_event_ = std::move(on_event);
  loop_running_ = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApp*>(data);
        // Asked to end before the loop ran: the program ends without setting up.
        if (self->end_signalled_) return G_SOURCE_REMOVE;
        self->emit({.kind = RunEvent::Kind::ready});
        if (const auto& setup = self->builder_.setup_hook()) {
          auto result = setup(*self);
          if (!result) {
            stderr_line("Failed to setup app: " + result.error());
            self->finish(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  end_loop();
}

void GtkApp::end_loop() {
  {
    std::lock_guard lock(queue_mutex_);
    accepting_ = false;
    queue_.clear();
  }
  emit({.kind = RunEvent::Kind::exit, .exit_code = exit_code_});
  finish(exit_code_);
}

void GtkApp::finish(int code) {
  cleanup_before_exit();
  // The engine's own processes end with their connection to this one; running the destructors of
  // GTK and WebKit objects at exit gains nothing.
  end_process(code);
}

Result<void> GtkApp::exit(int code) {
  return defer([this, code] {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    emit({.kind = RunEvent::Kind::exit_requested, .exit_code = code});
    // The placements are stored by the clean-up at the loop's end, while the windows still exist.
    if (loop_running_) gtk_main_quit();
  });
}

void GtkApp::answer_end_signals() {
  for (int signal : kEndSignals) {
    // GLib's handler only wakes the loop; the answer runs on the main thread. The source stays, so a
    // second request finds it too rather than the signal's default end.
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->end_on_request();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

void GtkApp::end_on_request() {
  if (exiting_ || std::exchange(end_signalled_, true)) return;  // the ending under way runs once
  std::vector<std::shared_ptr<GtkShellWindow>> open;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) open.push_back(window);
  }
  // Closed in the order they were opened, as their user would close them: each page ends as on a
  // close, and the program answers each window's end as it always does (its main window's end ends
  // the program).
  std::ranges::sort(open, {}, &GtkShellWindow::sequence);
  for (const auto& window : open) (void)window->close();
  // For a program that ends nothing itself when its windows go, or that has none open yet.
  (void)exit(0);
}

void GtkApp::cleanup_before_exit() {
  if (cleaned_up_.exchange(true)) return;
  store_placements();
  if (guard_) guard_->release();
  if (navigation_gate_) navigation_gate_->close();
}

void GtkApp::store_placements() {
  if (!window_store_) return;
  if (is_main_thread()) {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) {
      auto placement = window->placement();
      if (placement.width > 0) window_store_->remember(label, placement);
    }
  }
  if (auto saved = window_store_->save(); !saved) stderr_line("window state: " + saved.error());
}

void GtkApp::restart() {
  cleanup_before_exit();
  std::vector<std::string> arguments = arguments_;
  if (arguments.empty()) arguments.emplace_back("tolvenmark");
  std::vector<char*> argv;
  // The launcher of the installation this program belongs to: after an update, the release the
  // installation runs now.
  std::string self = executable_.empty() ? std::string("/proc/self/exe") : executable_;
  argv.push_back(self.data());
  for (std::size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].data());
  argv.push_back(nullptr);
  GError* spawn_error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &spawn_error)) {
    stderr_line(fmt::format("restart: {}", spawn_error ? spawn_error->message : "cannot start the program"));
    if (spawn_error) g_error_free(spawn_error);
  }
  finish(0);
}

void GtkApp::emit(RunEvent event) {
  if (on_run_event_) on_run_event_(*this, event);
}

// --- windows ---

Result<std::shared_ptr<WebviewWindow>> GtkApp::create_window(WindowSpec spec) {
  return call_on_main<std::shared_ptr<WebviewWindow>>(
      *this, [this, spec = std::move(spec)]() mutable -> Result<std::shared_ptr<WebviewWindow>> {
        const std::string label = spec.label;
        auto window = std::make_shared<GtkShellWindow>(*this, std::move(spec));
        {
          std::lock_guard lock(windows_mutex_);
          if (!windows_.emplace(label, window).second) return fail("a window labelled " + label + " already exists");
        }
        if (auto opened = window->open(++windows_opened_); !opened) {
          std::lock_guard lock(windows_mutex_);
          windows_.erase(label);
          return fail(opened.error());
        }
        return std::shared_ptr<WebviewWindow>(window);
      });
}

// Starting the engine's web process (loading its libraries, script engine and fonts) takes longer
// than the whole of setup; begun by a hidden view on the window's profile, it runs while setup goes
// on, and the window's first page finds it ready.
void GtkApp::prepare_window(const std::optional<std::filesystem::path>& data_directory) {
  (void)post_to_main(*this, [this, data_directory]() -> Result<void> {
    if (prepared_.view) return {};
    WebKitWebContext* context = web_context(data_directory);
    if (!context) return {};
    prepared_.content = webkit_user_content_manager_new();
    prepared_.view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", prepared_.content, nullptr)));
    prepared_directory_ = data_directory;
    webkit_web_view_load_uri(prepared_.view, "about:blank");
    return {};
  });
}

GtkApp::PreparedView GtkApp::take_prepared_view(const std::optional<std::filesystem::path>& data_directory) {
  PreparedView prepared = std::exchange(prepared_, PreparedView{});
  if (prepared.view && std::exchange(prepared_directory_, std::nullopt) != data_directory) {
    prepared.release_view();
    g_object_unref(prepared.content);
    return {};
  }
  return prepared;
}

void GtkApp::PreparedView::release_view() {
  if (!view) return;
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  view = nullptr;
}

std::shared_ptr<WebviewWindow> GtkApp::get_webview_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::shared_ptr<GtkShellWindow> GtkApp::window_in_use(const GtkShellWindow& except) const {
  std::lock_guard lock(windows_mutex_);
  std::shared_ptr<GtkShellWindow> first;
  for (const auto& [label, window] : windows_) {
    if (window.get() == &except || !window->native() || !gtk_widget_get_mapped(GTK_WIDGET(window->native()))) continue;
    if (gtk_window_is_active(window->native())) return window;
    if (!first || window->sequence() < first->sequence()) first = window;
  }
  return first;
}

GtkWindow* GtkApp::native_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second->native();
}

std::shared_ptr<GtkShellWindow> GtkApp::window_of_page(std::uint64_t page_id) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, window] : windows_) {
    if (window->view() && webkit_web_view_get_page_id(window->view()) == page_id) return window;
  }
  return nullptr;
}

void GtkApp::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkShellWindow> window;
  {
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(label);
    if (found != windows_.end()) {
      window = std::move(found->second);
      windows_.erase(found);
    }
  }
  if (window_store_ && window) {
    if (auto placement = window->placement(); placement.width > 0) window_store_->remember(label, placement);
  }
  emit({.kind = RunEvent::Kind::window, .label = label, .window_event = WindowEventKind::destroyed});
}

WebKitWebContext* GtkApp::web_context(const std::optional<std::filesystem::path>& data_directory) {
  const std::string key = data_directory ? data_directory->string() : std::string();
  if (auto found = web_contexts_.find(key); found != web_contexts_.end()) return found->second;
  // What sites store is kept in the profile's folders, never in the engine's default ones (named
  // after the program); what earlier versions left there comes along before the engine starts.
  const auto folders = engine_folders(data_directory, identifier());
  if (folders && !data_directory) (void)take_earlier_engine_data(*folders);
  WebKitWebsiteDataManager* manager = engine_data_manager(folders);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (navigation_gate_) navigation_gate_->attach(context, web_process_directory_);
  webkit_web_context_register_uri_scheme(context, kLocalScheme, on_local_page, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                         kLocalScheme);
  web_contexts_.emplace(key, context);
  return context;
}

// --- services ---

DialogService* GtkApp::dialogs() { return dialogs_.get(); }

void GtkApp::show_system_message_box(std::string title, std::string text, DialogKind kind) {
  auto show = [title = std::move(title), text = std::move(text), kind]() -> Result<void> {
    GtkMessageType type = kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                          : kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_INFO;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return {};
  };
  if (auto shown = call_on_main<void>(*this, std::move(show)); !shown) {
    stderr_line(shown.error());
  }
}

std::string_view GtkApp::identifier() const {
  return context_.identifier.empty() ? fs::kAppIdentifier : std::string_view(context_.identifier);
}

Result<std::filesystem::path> GtkApp::local_data_dir() const {
  return fs::local_data_dir(identifier());
}
Result<std::filesystem::path> GtkApp::log_dir() const {
  return fs::log_dir(identifier());
}
Result<std::filesystem::path> GtkApp::config_dir() const {
  return fs::config_dir(identifier());
}
Result<std::filesystem::path> GtkApp::resource_dir() const { return fs::resource_dir(); }

Result<void> GtkApp::open_url(std::string_view url) {
  // Started directly, never through a shell; a text that xdg-open would read as an option is refused.
  if (url.empty() || url.front() == '-') return fail("not a URL: " + std::string(url));
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("not a URL: control characters");
  }
  std::string target(url);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), target.data(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "xdg-open cannot be started";
    if (error) g_error_free(error);
    return fail(text);
  }
  return {};
}

std::optional<std::string> GtkApp::webview_version() const {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

}  // namespace tolvenmark::shell::gtk
