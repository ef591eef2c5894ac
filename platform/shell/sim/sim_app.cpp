#include "platform/shell/sim/sim_app.h"

#include <atomic>
#include <cstdio>
#include <future>

#include "platform/runtime/virtual_clock.h"
#include "platform/shell/bridge.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/origins.h"
#include "platform/shell/sim/sim_window.h"

namespace tolvenmark::shell::sim {

// The dialog service: requests go through the main thread and wait for the test's answer.
class SimDialogs final : public DialogService {
 public:
  explicit SimDialogs(SimApp& app) : app_(app) {}

  void show_message(MessageDialog dialog, DialogAnswerHandler on_answer) override {
    auto job = [this, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(ShownMessageDialog{++next_id_, std::move(dialog)}, std::move(on_answer));
    };
    (void)app_.post(std::move(job));  // a loop that has ended drops the request
  }

  Result<SaveChoice> choose_save_path(SaveDialog dialog) override {
    if (app_.is_main_thread()) return fail("the save dialog cannot wait on the main thread");
    auto promise = std::make_shared<std::promise<SaveChoice>>();
    auto future = promise->get_future();
    auto posted = app_.post([this, promise, dialog = std::move(dialog)]() mutable {
      std::lock_guard lock(mutex_);
      if (!queued_choices_.empty()) {
        promise->set_value(std::move(queued_choices_.front()));
        queued_choices_.pop_front();
        return;
      }
      saves_.emplace_back(ShownSaveDialog{++next_id_, std::move(dialog)}, promise);
    });
    if (!posted) return fail(posted.error());
    future.wait();
    try {
      return future.get();
    } catch (...) {
      return fail("the save dialog was closed with the event loop");
    }
  }

  std::vector<ShownMessageDialog> open_messages() const {
    std::lock_guard lock(mutex_);
    std::vector<ShownMessageDialog> out;
    for (const auto& entry : messages_) out.push_back(entry.first);
    return out;
  }

  std::vector<ShownSaveDialog> open_saves() const {
    std::lock_guard lock(mutex_);
    std::vector<ShownSaveDialog> out;
    for (const auto& entry : saves_) out.push_back(entry.first);
    return out;
  }

  std::optional<DialogAnswerHandler> take_message(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= messages_.size()) return std::nullopt;
    auto handler = std::move(messages_[index].second);
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(index));
    return handler;
  }

  // The dialogs owned by the window: they go with it.
  std::vector<DialogAnswerHandler> take_owned_by(std::string_view label) {
    std::lock_guard lock(mutex_);
    std::vector<DialogAnswerHandler> owned;
    for (auto it = messages_.begin(); it != messages_.end();) {
      if (it->first.dialog.parent && it->first.dialog.parent->label == label) {
        owned.push_back(std::move(it->second));
        it = messages_.erase(it);
      } else {
        ++it;
      }
    }
    return owned;
  }

  bool answer_save(std::size_t index, SaveChoice choice) {
    std::shared_ptr<std::promise<SaveChoice>> promise;
    {
      std::lock_guard lock(mutex_);
      if (index >= saves_.size()) return false;
      promise = saves_[index].second;
      saves_.erase(saves_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    promise->set_value(std::move(choice));
    return true;
  }

  void queue_choice(SaveChoice choice) {
    std::lock_guard lock(mutex_);
    queued_choices_.push_back(std::move(choice));
  }

  // When the loop ends: open save dialogs give up, open message dialogs are dropped.
  void close_all() {
    decltype(messages_) messages;
    decltype(saves_) saves;
    {
      std::lock_guard lock(mutex_);
      messages.swap(messages_);
      saves.swap(saves_);
    }
  }

 private:
  SimApp& app_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<ShownMessageDialog, DialogAnswerHandler>> messages_;
  std::vector<std::pair<ShownSaveDialog, std::shared_ptr<std::promise<SaveChoice>>>> saves_;
  std::deque<SaveChoice> queued_choices_;
};

namespace {

// The page side of one invoke: what the page's promise and channels receive.
class SimInvokeReply final : public InvokeReply {
 public:
  explicit SimInvokeReply(std::shared_ptr<InvokeOutcome> outcome) : outcome_(std::move(outcome)) {}
  void resolve_json(std::string json) override { settle(InvokeOutcome::State::resolved_json, std::move(json)); }
  void resolve_bytes(Bytes bytes) override {
    outcome_->bytes = std::move(bytes);
    settle(InvokeOutcome::State::resolved_bytes, {});
  }
  void reject_json(std::string json) override { settle(InvokeOutcome::State::rejected, std::move(json)); }
  void channel_message(std::uint64_t id, std::string json) override {
    outcome_->channel_messages.emplace_back(id, std::move(json));
  }

 private:
  void settle(InvokeOutcome::State state, std::string json) {
    if (outcome_->state != InvokeOutcome::State::pending) {
      std::fputs("simulated shell: a call was answered twice\n", stderr);
      return;
    }
    outcome_->state = state;
    outcome_->json = std::move(json);
  }
  std::shared_ptr<InvokeOutcome> outcome_;
};

RunEvent make_event(RunEvent::Kind kind, std::string label = {},
                    WindowEventKind window_event = WindowEventKind::destroyed, std::optional<int> code = {}) {
  RunEvent event;
  event.kind = kind;
  event.label = std::move(label);
  event.window_event = window_event;
  event.exit_code = code;
  return event;
}

std::string url_path_of_local(std::string_view url) {
  url.remove_prefix(kLocalPageOrigin.size());
  return std::string(url);
}

}  // namespace

Result<std::unique_ptr<SimApp>> SimApp::build(AppBuilder builder, ShellContext context, SimOptions options) {
  if (!context.pages) return fail("the shell needs the local pages");
  return std::unique_ptr<SimApp>(new SimApp(std::move(builder), std::move(context), std::move(options)));
}

SimApp::SimApp(AppBuilder builder, ShellContext context, SimOptions options)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(std::move(options)),
      main_thread_(std::this_thread::get_id()) {
  if (builder_.has_dialogs()) dialogs_ = std::make_unique<SimDialogs>(*this);
}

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

void SimApp::run(RunEventHandler on_event) {
  on_run_event_ = std::move(on_event);
  if (builder_.setup_hook()) {
    auto ok = builder_.setup_hook()(*this);
    if (!ok) {
      setup_error_ = ok.error();
      std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
      end_loop();
      return;
    }
  }
  emit(make_event(RunEvent::Kind::ready));
}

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

Result<void> SimApp::post(std::move_only_function<void()> job) {
  if (is_main_thread()) {
    if (loop_ended()) return fail(kEventLoopGone);
    job();
    return {};
  }
  return enqueue(std::move(job));
}

Result<void> SimApp::defer(std::move_only_function<void()> job) { return enqueue(std::move(job)); }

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
  if (auto failure = arranged_failure(spec.label, "create_window")) return fail(*failure);
  return call_on_main<std::shared_ptr<WebviewWindow>>(
      *this, [this, spec = std::move(spec)]() mutable -> Result<std::shared_ptr<WebviewWindow>> {
        if (find_window(spec.label)) return fail("a window labelled " + spec.label + " exists already");
        auto window = std::make_shared<SimWindow>(*this, std::move(spec), ++next_pid_);
        window->has_menu = window->menu_visible = menu_ != nullptr;
        bool restore_fullscreen = false;
        const auto& store = builder_.window_state_settings();
        if (store) {
          bool denied = std::find(store->denylist.begin(), store->denylist.end(), window->label()) != store->denylist.end();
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

const PageScript* SimApp::page_for(std::string_view url) const {
  const PageScript* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [key, script] : pages_) {
    if (url == key) return &script;
    if (url.starts_with(key) && key.size() >= best_length) {
      best = &script;
      best_length = key.size();
    }
  }
  return best;
}

void SimApp::navigate_now(const std::shared_ptr<SimWindow>& window, std::string url) {
  if (window->closed) return;
  auto& hook = window->spec.on_navigation;
  if (hook && !hook(url)) return;  // refused: the page stays where it was

  record_request(url);
  auto id = ++next_navigation_id_;
  auto starting = [&](bool redirected) {
    NavigationStarting event{id, redirected};
    for (auto& handler : window->controller.navigation_starting) (void)handler(event);
  };
  starting(false);

  const PageScript* page = page_for(url);
  if (page && page->redirect_to) {
    std::string target = *page->redirect_to;
    if (hook && !hook(target)) {
      NavigationCompleted event{id, false, web_error::kOperationCanceled, std::unexpected(kE_NOINTERFACE)};
      for (auto& handler : window->controller.navigation_completed) (void)handler(event);
      return;
    }
    record_request(target);
    starting(true);
    url = std::move(target);
    page = page_for(url);
  }

  // The old document goes, and with it every evaluation it never answered.
  window->drop_pending_evaluations();
  window->current_url = url;
  window->last_served.reset();
  if (is_local_page_url(url)) window->last_served = context_.pages->serve(url_path_of_local(url));

  if (window->spec.on_page_load) window->spec.on_page_load(*window, url, PageLoadEvent::started);
  if (window->closed || window->current_url != url) return;
  if (window->spec.on_page_load) window->spec.on_page_load(*window, url, PageLoadEvent::finished);

  bool failed = page && page->load_fails;
  Fallible<std::int32_t> status = std::unexpected(kE_NOINTERFACE);
  if (!page || page->http_status) status = page ? *page->http_status : 200;
  NavigationCompleted done{id, !failed, failed ? web_error::kCannotConnect : web_error::kUnknown, status};
  for (auto& handler : window->controller.navigation_completed) (void)handler(done);

  if (page && page->on_loaded && !window->closed) page->on_loaded(*this, window->label());
}

void SimApp::destroy_window(const std::shared_ptr<SimWindow>& window) {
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

DialogService* SimApp::dialogs() { return dialogs_.get(); }

void SimApp::show_system_message_box(std::string title, std::string text, DialogKind kind) {
  std::lock_guard lock(mutex_);
  message_boxes_.push_back({std::move(title), std::move(text), kind});
}

namespace {
Result<std::filesystem::path> directory(const std::optional<std::filesystem::path>& path, const char* name) {
  if (!path) return fail(std::string("the ") + name + " directory is not available");
  return *path;
}
}  // namespace

Result<std::filesystem::path> SimApp::local_data_dir() const { return directory(options_.local_data_dir, "local data"); }
Result<std::filesystem::path> SimApp::log_dir() const { return directory(options_.log_dir, "log"); }
Result<std::filesystem::path> SimApp::config_dir() const { return directory(options_.config_dir, "configuration"); }
Result<std::filesystem::path> SimApp::resource_dir() const { return directory(options_.resource_dir, "resource"); }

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

Result<void> SimApp::exit(int code) {
  if (auto failure = arranged_failure("", "exit")) return fail(*failure);
  if (loop_ended()) return fail(kEventLoopGone);
  return post_to_main(*this, [this, code]() -> Result<void> {
    if (loop_ended()) return fail(kEventLoopGone);
    emit(make_event(RunEvent::Kind::exit_requested, {}, WindowEventKind::destroyed, code));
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

void SimApp::script_page(std::string url_or_prefix, PageScript script) {
  for (auto& [key, existing] : pages_) {
    if (key == url_or_prefix) {
      existing = std::move(script);
      return;
    }
  }
  pages_.emplace_back(std::move(url_or_prefix), std::move(script));
}

void SimApp::page_navigates(std::string_view label, std::string url) {
  if (auto window = find_window(label)) {
    (void)defer([this, window, url = std::move(url)]() mutable { navigate_now(window, std::move(url)); });
  }
}

void SimApp::page_opens_window(std::string_view label, std::string url) {
  auto window = find_window(label);
  if (!window) return;
  (void)defer([window, url = std::move(url)] {
    if (!window->closed && window->spec.on_new_window) window->spec.on_new_window(url);
  });
}

std::shared_ptr<const InvokeOutcome> SimApp::invoke(std::string_view label, std::string command,
                                                    std::string args_json) {
  auto outcome = std::make_shared<InvokeOutcome>();
  auto window = find_window(label);
  if (!window) {
    outcome->state = InvokeOutcome::State::rejected;
    outcome->json = json_string("no window labelled " + std::string(label));
    return outcome;
  }
  InvokeRequest request{
      .command = std::move(command),
      .args_json = std::move(args_json),
      .origin = {.window_label = window->label(), .webview_label = window->label(), .page_url = window->current_url},
  };
  handle_invoke(*this, builder_.command_handler(), window, std::move(request),
                std::make_shared<SimInvokeReply>(outcome));
  return outcome;
}

void SimApp::fail_request(std::string label, std::string request, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[{std::move(label), std::move(request)}] = std::move(error);
}

void SimApp::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  controller_failures_.clear();
}

void SimApp::fail_controller(std::string label, std::string call, HResult result) {
  std::lock_guard lock(mutex_);
  controller_failures_[{std::move(label), std::move(call)}] = result;
}

std::optional<std::string> SimApp::arranged_failure(std::string_view label, std::string_view request) const {
  std::lock_guard lock(mutex_);
  for (const auto& key : {std::pair{std::string(label), std::string(request)}, std::pair{std::string(), std::string(request)}}) {
    if (auto found = failures_.find(key); found != failures_.end()) return found->second;
  }
  return std::nullopt;
}

std::optional<HResult> SimApp::arranged_hresult(std::string_view label, std::string_view call) const {
  std::lock_guard lock(mutex_);
  for (const auto& key : {std::pair{std::string(label), std::string(call)}, std::pair{std::string(), std::string(call)}}) {
    if (auto found = controller_failures_.find(key); found != controller_failures_.end()) return found->second;
  }
  return std::nullopt;
}

void SimApp::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(mutex_);
  options_.monitors = std::move(monitors);
  options_.primary_monitor = primary;
}

std::vector<Monitor> SimApp::monitors_now() const {
  std::lock_guard lock(mutex_);
  return options_.monitors;
}

std::optional<Monitor> SimApp::primary_now() const {
  std::lock_guard lock(mutex_);
  if (!options_.primary_monitor || *options_.primary_monitor >= options_.monitors.size()) return std::nullopt;
  return options_.monitors[*options_.primary_monitor];
}

void SimApp::place_window(std::string_view label, Placement placement) {
  if (auto window = find_window(label)) {
    window->inner = placement.inner_size;
    window->position = placement.outer_position;
    window->maximized = placement.maximized;
    window->confirm_fullscreen(placement.fullscreen);
  }
}

void SimApp::minimize_window(std::string_view label) {
  if (auto window = find_window(label)) window->minimized = true;
}

void SimApp::raise_process_failed(std::string_view label, ProcessFailed event) {
  if (auto window = find_window(label)) {
    for (auto& handler : window->controller.process_failed) (void)handler(event);
  }
}

std::pair<AcceleratorKeyPressed, std::vector<HResult>> SimApp::press_key(std::string_view label,
                                                                         AcceleratorKeyPressed event) {
  std::vector<HResult> answers;
  if (auto window = find_window(label)) {
    for (auto& handler : window->controller.accelerator_keys) answers.push_back(handler(event));
  }
  return {std::move(event), std::move(answers)};
}

void SimApp::activate_menu(std::string_view item_id) {
  if (on_menu_event_) on_menu_event_(*this, item_id);
}

bool SimApp::press_accelerator(std::string_view keys) {
  if (!menu_ || !on_menu_event_) return false;
  for (const auto& submenu : menu_->submenus()) {
    if (!submenu->enabled()) continue;
    for (const auto& item : submenu->items()) {
      if (item->accelerator() && item->accelerator()->keys == keys && item->enabled()) {
        on_menu_event_(*this, item->id());
        return true;
      }
    }
  }
  return false;
}

void SimApp::user_closes(std::string_view label) {
  if (auto window = find_window(label)) destroy_window(window);
}

void SimApp::launch_second_instance(std::vector<std::string> arguments, std::string working_directory) {
  {
    std::lock_guard lock(mutex_);
    second_instances_.emplace_back(arguments, working_directory);
  }
  const auto& handler = builder_.second_instance_handler();
  if (handler && *handler) (*handler)(*this, std::move(arguments), std::move(working_directory));
}

std::vector<ShownMessageDialog> SimApp::open_dialogs() const {
  return dialogs_ ? dialogs_->open_messages() : std::vector<ShownMessageDialog>{};
}

bool SimApp::answer_dialog(std::size_t index, DialogAnswer answer) {
  if (!dialogs_) return false;
  auto handler = dialogs_->take_message(index);
  if (!handler) return false;
  run_answer(*handler, answer);
  return true;
}

void SimApp::run_answer(DialogAnswerHandler& handler, DialogAnswer answer) {
  // The main loop keeps turning meanwhile, since the answer may wait for work of the main thread.
  std::atomic<bool> done{false};
  std::thread dialog_thread([&] {
    if (handler) handler(answer);
    done = true;
    std::lock_guard lock(mutex_);
    queue_changed_.notify_all();
  });
  pump_until([&] { return done.load(); }, std::chrono::hours(1));
  dialog_thread.join();
  pump();
}

std::vector<ShownSaveDialog> SimApp::open_save_dialogs() const {
  return dialogs_ ? dialogs_->open_saves() : std::vector<ShownSaveDialog>{};
}

bool SimApp::answer_save_dialog(std::size_t index, SaveChoice choice) {
  return dialogs_ && dialogs_->answer_save(index, std::move(choice));
}

void SimApp::queue_save_choice(SaveChoice choice) {
  if (dialogs_) dialogs_->queue_choice(std::move(choice));
}

std::vector<SystemMessageBox> SimApp::system_message_boxes() const {
  std::lock_guard lock(mutex_);
  return message_boxes_;
}

std::optional<WindowSnapshot> SimApp::window(std::string_view label) const {
  auto window = find_window(label);
  if (!window) return std::nullopt;
  return window->snapshot();
}

std::vector<std::string> SimApp::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::vector<std::string> SimApp::requested_urls() const {
  std::lock_guard lock(mutex_);
  return requested_urls_;
}

void SimApp::record_request(std::string url) {
  std::lock_guard lock(mutex_);
  requested_urls_.push_back(std::move(url));
}

std::vector<std::string> SimApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

int SimApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::optional<int> SimApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::shared_ptr<MenuBar> SimApp::menu() const { return menu_; }

std::map<std::string, Placement> SimApp::stored_placements() const {
  std::lock_guard lock(mutex_);
  return stored_placements_;
}

std::vector<std::pair<std::vector<std::string>, std::string>> SimApp::second_instances() const {
  std::lock_guard lock(mutex_);
  return second_instances_;
}

}  // namespace tolvenmark::shell::sim
