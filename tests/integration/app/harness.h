// The whole program on the simulated shell: the real builder, setup hook, dispatcher and run-event
// callback, the compiled-in context, per-user directories in a temporary directory and a runtime on
// virtual time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/random_name.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/shell/origins.h"
#include "platform/shell/sim/sim_app.h"
#include "src/context/app_context.h"
#include "src/main/dispatch_command.h"
#include "src/main/run_events.h"
#include "src/main/setup_app.h"
#include "src/updates/settings.h"
#include "src/updates/state.h"
#include "src/runtime_log/runtime_log.h"
#include "src/supervision/startup.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/window_labels.h"
#include "tests/support/eventually.h"

namespace tolvenmark::testing {

using namespace std::chrono_literals;
using shell::sim::EvalReply;
using shell::sim::InvokeOutcome;
using shell::sim::SimApp;

inline std::string local_page(std::string_view name) { return std::string(shell::kLocalPageRoot) + std::string(name); }

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per test, right under the temporary directory: a parameterised test's name
    // holds a '/', which would put the directory one level down and leave its parent behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '-');
    dir = std::filesystem::temp_directory_path() / (own_prefix() + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "resources");
    for (const auto& engine : main::kEngineVariables) ::unsetenv(std::string(engine.variable).c_str());
    site = url_policy::site_base_url()->href();
    // The local pages hold no ready mark: JSON.stringify(null) is the string "null".
    app_pages_answer_null();
  }

  void TearDown() override {
    finish_update_check();
    runtime.reset();
    app.reset();
    std::filesystem::remove_all(dir);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(own_prefix())) << "left behind: " << entry.path();
    }
  }

  // What this process's test directories are named by: the random part keeps a directory that an
  // earlier process of the same id left (killed in the middle of a test) from counting as ours.
  static const std::string& own_prefix() {
    static const std::string prefix = "tolvenmark-app-" + std::to_string(::getpid()) + "-" + fs::random_alnum() + "-";
    return prefix;
  }

  shell::sim::SimOptions options() {
    return {.clock = &clock,
            .local_data_dir = dir / "data",
            .log_dir = dir / "data" / "logs",
            .config_dir = dir / "config",
            .resource_dir = dir / "resources",
            .documents_dir = dir / "home" / "Documents",
            .home_dir = dir / "home"};
  }

  // Builds and runs the program; setup runs, then the first page loads.
  void start() { start(options()); }
  void start(shell::sim::SimOptions with) {
    auto shell_context = context::make_shell_context(context, runtime);
    if (wrap_shell_context) shell_context = wrap_shell_context(std::move(shell_context));
    auto built = SimApp::build(make_builder(), std::move(shell_context), std::move(with));
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    // The start-up update check asks a closed loopback port instead of the real release host.
    auto updates = std::make_shared<updates::UpdateSettings>(updates::default_update_settings(*app));
    updates->updater.endpoint = "https://127.0.0.1:9/brassel/tolvenmark-desktop/stable/latest.json";
    app->manage(updates);
    for (auto& [url, script] : pending_pages) app->script_page(url, std::move(script));
    pending_pages.clear();
    if (before_run) before_run(*app);
    app->run(main::on_run_event);
    app->pump();
    // The first connection's watchdog is asleep before any test moves time.
    ASSERT_TRUE(app->setup_error() || clock.wait_for_timers(1));
    // The silent update check at start-up has ended before the test acts (see finish_update_check).
    finish_update_check();
  }

  // Ends this run and starts the program again on the same directories, as a restart would.
  void start_again() { start_again(options()); }
  void start_again(shell::sim::SimOptions with) {
    settle();
    app.reset();  // its runtime goes with it, and the tasks of the run that ended
    runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.clock = &clock});
    app_pages_answer_null();
    start(std::move(with));
  }

  void script_page(std::string url, shell::sim::PageScript script) {
    if (app) app->script_page(std::move(url), std::move(script));
    else pending_pages.emplace_back(std::move(url), std::move(script));
  }

  // The site answers the ready-mark expression with `mark` (a JSON text), other scripts with null.
  void site_marks_ready(std::string mark) {
    script_page(site_origin(), {.on_eval = [mark](std::string_view script) {
                  return script.find("__TOLVENMARK_PAGE_READY__") != std::string_view::npos ? EvalReply::string(mark)
                                                                                            : EvalReply::string("null");
                }});
  }

  std::string ready_mark(std::uint64_t at, std::string page) {
    return "{\"at\":" + std::to_string(at) + ",\"page\":" + shell::json_string(page) + "}";
  }

  std::string site_origin() const { return url_policy::site_base_url()->origin().serialize(); }

  supervision::Startup::View startup_state() const { return app->state<supervision::Startup>()->view(); }

  std::vector<runtime_log::Event> events() const { return app->state<runtime_log::RuntimeLog>()->snapshot().entries; }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : events()) names.push_back(event.window + " " + event.event);
    return names;
  }

  std::vector<runtime_log::Event> events_named(std::string_view name) const {
    std::vector<runtime_log::Event> found;
    for (const auto& event : events()) {
      if (event.event == name) found.push_back(event);
    }
    return found;
  }

  std::string file_text(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path log_file() const { return dir / "data" / "logs" / "startup.jsonl"; }

  std::optional<shell::sim::WindowSnapshot> main_window() const { return app->window(windows::kMainWindow); }

  // Message dialogs open now with this title.
  std::vector<shell::sim::ShownMessageDialog> dialogs_titled(std::string_view title) const {
    std::vector<shell::sim::ShownMessageDialog> found;
    for (auto& shown : app->open_dialogs()) {
      if (shown.dialog.title == title) found.push_back(shown);
    }
    return found;
  }

  // Answers the first open dialog with this title and pumps until the answer has run.
  void answer(std::string_view title, shell::DialogAnswer with) {
    auto shown = app->open_dialogs();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].dialog.title != title) continue;
      ASSERT_TRUE(app->answer_dialog(i, with));
      settle();
      return;
    }
    FAIL() << "no dialog titled " << title;
  }

  std::size_t count_events(std::string_view name) const { return events_named(name).size(); }

  std::string main_url() const {
    return app->window(windows::kMainWindow) ? app->window(windows::kMainWindow)->url : "";
  }

  // Invokes a command from a window and pumps until the page has its answer.
  std::shared_ptr<const InvokeOutcome> invoke(std::string_view label, std::string command, std::string args = "{}") {
    auto outcome = app->invoke(label, std::move(command), std::move(args));
    EXPECT_TRUE(app->pump_until([&] { return outcome->state != InvokeOutcome::State::pending; }));
    app->pump();
    return outcome;
  }

  // Pumps until the connection's phase is `phase` (the ready check runs on the runtime's workers).
  bool wait_for_phase(std::string_view phase) {
    return app->pump_until([&] { return startup_state().phase == phase; }, 3000ms);
  }

  // The update check at start-up has ended once its state has left "checking" and the menu shows
  // what it set: publishing that through the main loop is the last thing the check does.
  void finish_update_check() {
    if (!app) return;
    auto state = app->state<updates::State>();
    if (!state) return;
    EXPECT_TRUE(app->pump_until([&] { return update_check_published(*state); }, test::kPatience))
        << "the update check at start-up never ended";
  }
  static bool update_check_published(updates::State& state) {
    const auto now = updates::snapshot(state);
    if (now.status == updates::UpdateStatus::Checking) return false;
    const auto view = updates::update_menu_view(now);
    const auto& menu = state.menu;
    return menu.menu->text() == view.title && menu.progress->text() == view.progress_text &&
           menu.check->enabled() == view.check_enabled && menu.download->enabled() == view.download_enabled &&
           menu.install->enabled() == view.install_enabled;
  }

  // Lets the tasks started so far run to their next wait.
  void settle() {
    app->pump_until([] { return false; }, 50ms);
  }

  std::filesystem::path dir;
  std::string site;
  rt::VirtualClock clock;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.clock = &clock});
  std::shared_ptr<const context::AppContext> context =
      context::build_app_context(local_pages::make_embedded_pages(), main::command_rules());
  std::unique_ptr<SimApp> app;
  std::function<void(SimApp&)> before_run;  // arrangements that must precede setup
  std::function<shell::AppBuilder()> make_builder = main::make_app_builder;
  std::function<shell::ShellContext(shell::ShellContext)> wrap_shell_context;

 private:
  void app_pages_answer_null() {
    script_page(std::string(shell::kLocalPageRoot),
                {.on_eval = [](std::string_view) { return EvalReply::string("null"); }});
  }
  std::vector<std::pair<std::string, shell::sim::PageScript>> pending_pages;
};

}  // namespace tolvenmark::testing
