// The simulated shell's application: its main loop, windows, menus, directories and exit. Pages and
// navigation are in sim_page.cpp, dialogs in sim_dialogs.cpp, the test's controls in sim_controls.cpp.
#include "platform/shell/sim/sim_app.h"

#include <cstdio>

#include "platform/base/process_output.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/sim/sim_dialogs.h"
#include "platform/shell/sim/sim_window.h"

namespace tolvenmark::shell::sim {

namespace {

// Callers of kinds without a window event or exit code pass the defaults through.
RunEvent make_event(RunEvent::Kind kind, std::string label = {},
                    WindowEventKind window_event = WindowEventKind::destroyed, std::optional<int> code = {}) {
  RunEvent event;
  event.kind = kind;
  event.label = std::move(label);
  event.window_event = window_event;
  event.exit_code = code;
  return event;
}

}  // namespace

// Refuses a context without the local pages before any application exists.
Result<std::unique_ptr<SimApp>> SimApp::build(AppBuilder builder, ShellContext context, SimOptions options) {
  if (!context.pages) return fail("the shell needs the local pages");
  return std::unique_ptr<SimApp>(new SimApp(std::move(builder), std::move(context), std::move(options)));
}

// The constructing thread is recorded as the main thread; the dialog service exists only when the
// builder asked for dialogs.
SimApp::SimApp(AppBuilder builder, ShellContext context, SimOptions options)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(std::move(options)),
      main_thread_(std::this_thread::get_id()) {
  if (builder_.has_dialogs()) dialogs_ = std::make_unique<SimDialogs>(*this, options_);
}

// Posting is closed and the queue dropped first, so no queued job runs during teardown; windows
// are then moved out under the lock and their pending evaluations dropped after it is released.
SimApp::~SimApp() {
  close_posts();
  end_loop();
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
  }
  for (auto& [label, window] : windows) window->drop_pending_evaluations();
}

// The handler is stored before the setup hook runs, so events emitted during setup reach it. A
// failed setup is recorded, reported on standard error and ends the loop without a ready event.
void SimApp::run(RunEventHandler on_event) {
  on_run_event_ = std::move(on_event);
  if (builder_.setup_hook()) {
    auto ok = builder_.setup_hook()(*this);
    if (!ok) {
      setup_error_ = ok.error();
      stderr_line("Failed to setup app: " + ok.error());
      end_loop();
      return;
    }
  }
  emit(make_event(RunEvent::Kind::ready));
}

// Fails once the loop has ended, so no job is queued where nothing would run or drop it.
Result<void> SimApp::enqueue(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return fail(kEventLoopGone);
    queue_.push_back(std::move(job));
    // Notified under the lock: once it is released, the loop may end and the application, with this
    // condition variable, be destroyed.
    queue_changed_.notify_all();
  }
  return {};
}

// On the main thread the job runs before post returns; defer always queues, so its job waits for
// the next pump even there.
Result<void> SimApp::post(std::move_only_function<void()> job) {
  if (is_main_thread()) {
    if (loop_ended()) return fail(kEventLoopGone);
    job();
    return {};
  }
  return enqueue(std::move(job));
}

Result<void> SimApp::defer(std::move_only_function<void()> job) { return enqueue(std::move(job)); }

// Each job is taken under the lock and run after releasing it, so a job may queue more work; that
// work runs in the same call, which returns only when it finds the queue empty, counting those
// jobs too.
std::size_t SimApp::pump() {
  std::size_t count = 0;
  while (true) {
    std::move_only_function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return count;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    ++count;
  }
}

std::size_t SimApp::queued_jobs() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Pumps, then tests done, then the deadline, so even a zero limit pumps once and tests done once;
// between rounds it waits up to 5 ms for a new job before checking again.
bool SimApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    queue_changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

// The first pump runs work queued before the move; the second runs whatever was queued while the
// clock moved. Without a clock only pumping happens.
void SimApp::advance(std::chrono::steady_clock::duration by) {
  pump();
  if (options_.clock) options_.clock->advance(by);
  pump();
}

void SimApp::emit(RunEvent event) {
  run_events_.push_back(event);
  if (on_run_event_) on_run_event_(*this, event);
}

Result<std::shared_ptr<WebviewWindow>> SimApp::create_window(WindowSpec spec) {
  // An arranged failure is taken on the calling thread, before anything is posted.
  if (auto failure = arranged_failure(spec.label, "create_window")) return fail(*failure);
  return call_on_main<std::shared_ptr<WebviewWindow>>(
      *this, [this, spec = std::move(spec)]() mutable -> Result<std::shared_ptr<WebviewWindow>> {
        // Runs on the main thread: a label already present fails, and each window gets the next
        // process id.
        if (find_window(spec.label)) return fail("a window labelled " + spec.label + " exists already");
        auto window = std::make_shared<SimWindow>(*this, std::move(spec), ++next_pid_);
        window->has_menu = window->menu_visible = menu_ != nullptr;
        bool restore_fullscreen = false;
        const auto& store = builder_.window_state_settings();
        // A saved placement applies only with a window-state store and a label not on its
        // denylist; fullscreen is not set directly but requested below.
        if (store) {
          bool denied =
              std::find(store->denylist.begin(), store->denylist.end(), window->label()) != store->denylist.end();
          auto saved = options_.saved_placements.find(window->label());
          if (!denied && saved != options_.saved_placements.end()) {
            window->inner = saved->second.inner_size;
            window->position = saved->second.outer_position;
            window->maximized = saved->second.maximized;
            restore_fullscreen = saved->second.fullscreen;
          }
        }
        {
          std::lock_guard lock(mutex_);
          windows_.emplace(window->label(), window);
        }
        // The first navigation is deferred, so it runs on a later pump, after the caller holds the
        // returned window.
        std::string first = window->spec.url;
        (void)defer([this, window, first = std::move(first)]() mutable { navigate_now(window, std::move(first)); });
        // A restored fullscreen is a request like any other: the window manager confirms it later.
        if (restore_fullscreen) (void)window->set_fullscreen(true);
        return std::shared_ptr<WebviewWindow>(window);
      });
}

std::shared_ptr<SimWindow> SimApp::find_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::shared_ptr<WebviewWindow> SimApp::get_webview_window(std::string_view label) const { return find_window(label); }

void SimApp::destroy_window(const std::shared_ptr<SimWindow>& window) {
  // exchange makes a second destroy a no-op. Order: close_requested, removal from the map, dropped
  // evaluations, owned dialogs answered closed, then destroyed.
  if (window->closed.exchange(true)) return;
  emit(make_event(RunEvent::Kind::window, window->label(), WindowEventKind::close_requested));
  {
    std::lock_guard lock(mutex_);
    windows_.erase(window->label());
  }
  window->drop_pending_evaluations();
  // A dialog owned by the window is destroyed with it and answers as closed.
  if (dialogs_) {
    for (auto& handler : dialogs_->take_owned_by(window->label())) run_answer(handler, DialogAnswer::closed);
  }
  emit(make_event(RunEvent::Kind::window, window->label(), WindowEventKind::destroyed));
}

Result<void> SimApp::set_menu(std::shared_ptr<MenuBar> menu) {
  if (auto failure = arranged_failure("", "set_menu")) return fail(*failure);
  return call_on_main<void>(*this, [this, menu = std::move(menu)]() mutable -> Result<void> {
    menu_ = std::move(menu);
    return {};
  });
}

void SimApp::on_menu_event(MenuEventHandler handler) {
  (void)call_on_main<void>(*this, [this, handler = std::move(handler)]() mutable -> Result<void> {
    on_menu_event_ = std::move(handler);
    return {};
  });
}

namespace {
// An unset directory option yields a failure naming it, e.g. "the log directory is not available".
Result<std::filesystem::path> directory(const std::optional<std::filesystem::path>& path, const char* name) {
  if (!path) return fail(std::string("the ") + name + " directory is not available");
  return *path;
}
}  // namespace

Result<std::filesystem::path> SimApp::local_data_dir() const {
  return directory(options_.local_data_dir, "local data");
}
Result<std::filesystem::path> SimApp::log_dir() const { return directory(options_.log_dir, "log"); }
Result<std::filesystem::path> SimApp::config_dir() const { return directory(options_.config_dir, "configuration"); }
Result<std::filesystem::path> SimApp::resource_dir() const { return directory(options_.resource_dir, "resource"); }

// Records the URL under the lock on the calling thread; nothing is opened.
Result<void> SimApp::open_url(std::string_view url) {
  if (auto failure = arranged_failure("", "open_url")) return fail(*failure);
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
  return {};
}

void SimApp::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  // The process would end here; the simulated loop ends instead.
  end_loop();
}

// The ended check before posting fails early; the one inside the job covers a loop that ended
// while the job waited. Off the main thread the caller gets only the posting result, not the
// job's.
Result<void> SimApp::exit(int code) {
  if (auto failure = arranged_failure("", "exit")) return fail(*failure);
  if (loop_ended()) return fail(kEventLoopGone);
  return post_to_main(*this, [this, code]() -> Result<void> {
    if (loop_ended()) return fail(kEventLoopGone);
    emit(make_event(RunEvent::Kind::exit_requested, {}, WindowEventKind::destroyed, code));
    // Placements are stored while the loop still runs, before the exit event and end_loop.
    cleanup_before_exit();
    {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    }
    emit(make_event(RunEvent::Kind::exit, {}, WindowEventKind::destroyed, code));
    end_loop();
    return {};
  });
}

// Each kept window's current size, position, maximized and fullscreen state overwrite any
// placement stored under its label.
void SimApp::cleanup_before_exit() {
  // The window-position store writes the placements of the windows it keeps.
  const auto& store = builder_.window_state_settings();
  if (!store) return;
  std::lock_guard lock(mutex_);
  for (const auto& [label, window] : windows_) {
    if (std::find(store->denylist.begin(), store->denylist.end(), label) != store->denylist.end()) continue;
    stored_placements_[label] = Placement{window->inner, window->position, window->maximized, window->fullscreen};
  }
}

// Setting ended_ makes enqueue refuse new jobs; the notify wakes a pump_until waiting on the
// queue; open dialogs are closed.
void SimApp::end_loop() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  queue_changed_.notify_all();
  if (dialogs_) dialogs_->close_all();
  // Destroyed outside the lock: a dropped job may answer a call or break a promise.
  dropped.clear();
}

bool SimApp::loop_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace tolvenmark::shell::sim
