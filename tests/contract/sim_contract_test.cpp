// The shell contract on the simulated shell: the client as it ships, in-process, on virtual time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "tests/contract/desktop.h"
#include "tests/contract/probe.h"
#include "tests/integration/app/harness.h"
#include "src/runtime_log/runtime_log.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::contract {

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

namespace {

using shell::sim::SimApp;

// The program's directories and how it starts again, as the fixture keeps them.
struct SimRun {
  std::unique_ptr<SimApp>& app;
  std::unique_ptr<Probe>& probe;
  std::filesystem::path data_dir;
  std::filesystem::path home_dir;
  std::function<void()> start_again;
};

class SimDesktop final : public Desktop {
 public:
  SimDesktop(SimRun run, std::filesystem::path scratch) : run_(std::move(run)), scratch_(std::move(scratch)) {}

  std::vector<MenuEntry> menu() override {
    std::vector<MenuEntry> entries;
    if (!app().menu()) return entries;
    for (const auto& submenu : app().menu()->submenus()) {
      for (const auto& item : submenu->items()) entries.push_back({submenu->text(), item->text(), item->enabled()});
    }
    return entries;
  }

  bool menu_bar_showing() override {
    auto main = app().window("main");
    return main && main->has_menu && main->menu_visible;
  }

  bool choose(std::string_view submenu, std::string_view label) override {
    if (!menu_bar_showing()) return false;  // nothing to click
    for (const auto& sub : app().menu()->submenus()) {
      if (sub->text() != submenu || !sub->enabled()) continue;
      for (const auto& item : sub->items()) {
        if (item->text() != label || !item->enabled()) continue;
        app().activate_menu(item->id());
        app().pump();
        return true;
      }
    }
    return false;
  }

  void press(std::string_view key) override {
    // The page has the focus: its key handler sees the key first, then the window's accelerators.
    const std::uint32_t virtual_key = key == "F11" ? shell::kVirtualKeyF11 : 0;
    auto [down, answers] = app().press_key("main", {.virtual_key = virtual_key, .modifiers = {},
                                                   .kind = shell::KeyEventKind::key_down, .was_key_down = false});
    if (!down.handled) app().press_accelerator(key);
    (void)app().press_key("main", {.virtual_key = virtual_key, .modifiers = {}, .kind = shell::KeyEventKind::key_up,
                                  .was_key_down = true});
    app().pump();
  }

  std::vector<DialogView> dialogs() override {
    std::vector<DialogView> views;
    for (const auto& shown : app().open_dialogs()) {
      views.push_back({shown.dialog.title, shown.dialog.message,
                       shown.dialog.buttons.empty() ? std::vector<std::string>{"OK"} : shown.dialog.buttons});
    }
    return views;
  }

  bool click(std::string_view message, std::string_view button) override {
    auto shown = app().open_dialogs();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].dialog.message.find(message) == std::string::npos) continue;
      auto labels = shown[i].dialog.buttons.empty() ? std::vector<std::string>{"OK"} : shown[i].dialog.buttons;
      auto at = std::find(labels.begin(), labels.end(), button);
      if (at == labels.end()) return false;
      constexpr shell::DialogAnswer kByPosition[] = {shell::DialogAnswer::first, shell::DialogAnswer::second,
                                                     shell::DialogAnswer::third};
      return app().answer_dialog(i, kByPosition[at - labels.begin()]);
    }
    return false;
  }

  bool close(std::string_view title) override {
    auto shown = app().open_dialogs();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].dialog.title == title) {
        return app().answer_dialog(i, shell::DialogAnswer::closed);
      }
    }
    return false;
  }

  bool save_as(std::string_view dialog, const std::filesystem::path& file) override {
    // A name typed alone is one in the folder the dialog shows.
    for (const auto& shown : app().open_save_dialogs()) {
      if (shown.dialog.title == dialog && file.is_relative()) return answer(dialog, shown.folder / file);
    }
    return answer(dialog, file);
  }
  bool cancel_save(std::string_view dialog) override { return answer(dialog, shell::SaveCancelled{}); }

  int windows() override { return static_cast<int>(app().window_labels().size()); }

  bool close_window(std::string_view title) override {
    for (const auto& label : app().window_labels()) {
      if (auto window = app().window(label); window && window->title == title) {
        app().user_closes(label);
        app().pump();
        return true;
      }
    }
    return false;
  }

  bool page_does(std::string_view label, const PageAction& action) override {
    switch (action.kind) {
      case PageAction::Kind::link:
      case PageAction::Kind::frame_link:
      case PageAction::Kind::form: app().page_navigates(label, action.url, shell::UserGesture::yes); break;
      case PageAction::Kind::script: app().page_navigates(label, action.url); break;
      case PageAction::Kind::script_flood:
        for (int n = 0; n < action.times; ++n) app().page_navigates(label, action.url + "?" + std::to_string(n));
        break;
      case PageAction::Kind::open: opens_window(label, action.url); break;
      case PageAction::Kind::open_flood:
        for (int n = 0; n < action.times; ++n) opens_window(label, action.url + "?" + std::to_string(n));
        break;
      case PageAction::Kind::click_opens:
      case PageAction::Kind::key_opens:
      case PageAction::Kind::held_key_opens:
        // The shell tells the user's gesture with the first request of the handler only.
        for (int n = 0; n < action.times; ++n) {
          opens_window(label, action.url + "?" + std::to_string(n), n == 0 ? shell::UserGesture::yes : shell::UserGesture::no);
        }
        break;
      case PageAction::Kind::stop_flood: break;  // the simulated page's flood is over as it is begun
      case PageAction::Kind::reload_behind_prompt: {
        // The simulated page has no prompt: its reload starts once the user has answered it.
        app().advance(2s);
        auto shown = app().window(label);
        if (!shown) return false;
        app().page_navigates(label, shown->url);
        break;
      }
      case PageAction::Kind::frame_alert: {
        // The page's alert is the shell's dialog command, which no page is granted: it returns at
        // once and shows nothing. The simulated page has no frames; its one document calls it twice.
        std::vector<std::shared_ptr<const shell::sim::InvokeOutcome>> alerts;
        for (auto message : {R"({"message":"1"})", R"({"message":"2"})"}) {
          alerts.push_back(app().invoke(label, std::string(shell::kDialogMessageCommand), message));
        }
        return wait_for([&] {
          return std::all_of(alerts.begin(), alerts.end(),
                             [](auto& alert) { return alert->state != shell::sim::InvokeOutcome::State::pending; });
        }, 2s);
      }
    }
    app().pump();
    return true;
  }

  std::vector<std::string> handed_to_browser() override { return app().opened_urls(); }

  bool help_page_clicks(std::string_view button) override {
    auto outcome = app().invoke("main", "connection_action", fmt::format(R"({{"action":"{}"}})", button));
    return wait_for([&] { return outcome->state != shell::sim::InvokeOutcome::State::pending; }, 2s) &&
           outcome->state == shell::sim::InvokeOutcome::State::resolved_json;
  }

  std::optional<int> exit_code() override {
    return app().loop_ended() && app().restarts() == 0 ? app().exit_code() : std::nullopt;
  }

  std::string runtime_log() override {
    std::ifstream in(run_.data_dir / "logs" / runtime_log::kRuntimeLogFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path local_data_dir() override { return run_.data_dir; }

  bool main_webview_data_in(const std::filesystem::path& dir) override {
    auto main = app().window("main");
    return main && main->data_directory == dir;
  }

  void site_marks_ready(bool ready) override {
    site_ready_ = ready;
    script_site();
  }

  void site_answers(bool answers) override {
    site_answers_ = answers;
    script_site();
  }

  void site_redirects(std::string_view path, std::string to) override {
    app().script_page(url_policy::site_base_url()->origin().serialize() + std::string(path), {.redirect_to = to});
  }

  void site_answers_no_content(std::string_view path) override {
    app().script_page(url_policy::site_base_url()->origin().serialize() + std::string(path), {.http_status = 204});
  }

  void site_reachable(bool reachable) override {
    site_reachable_ = reachable;
    script_site();
  }

  std::optional<std::string> save_dialog_name(std::string_view title) override {
    for (const auto& shown : app().open_save_dialogs()) {
      if (shown.dialog.title == title) return shown.dialog.default_name;
    }
    return std::nullopt;
  }

  std::filesystem::path home_dir() override { return run_.home_dir; }
  std::filesystem::path documents_dir() override { return run_.home_dir / "Documents"; }

  std::optional<int> requests(std::string_view url_prefix) override {
    int count = 0;
    for (const auto& url : app().requested_urls()) count += url.starts_with(url_prefix) ? 1 : 0;
    return count;
  }

  std::string other_origin() override { return "https://elsewhere.test"; }
  void start_page_runs() override { app().invoke("main", "connection_action", R"({"action":"start"})"); }
  int restarts() override { return restarts_; }
  std::string probe(std::string_view command) override { return run_.probe->handle(command); }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    // Virtual time moves in steps; tasks on the runtime's workers get a moment of real time each.
    // `done` may act (answer a dialog once it is there), so it is asked once per look.
    for (auto waited = 0ms; waited <= limit; waited += 100ms) {
      if (app().loop_ended() && app().restarts() > 0) {
        // The process would start again: the program runs anew on the same directories.
        run_.start_again();
        ++restarts_;
        site_marks_ready(site_ready_);
        continue;
      }
      if (app().loop_ended()) return done();
      if (app().pump_until(done, 2ms)) return true;
      app().advance(100ms);
    }
    // A thread of the blocking pool that a loaded machine held back for the whole of the virtual wait
    // (a file synced, a request posted from there) gets a last stretch of real time.
    return !app().loop_ended() && app().pump_until(done, 3s);
  }

  std::filesystem::path scratch() override { return scratch_; }

 private:
  // The simulated page's request reaches the window's new-window hook in the pump that follows, on
  // the same virtual instant: the probe notes it as the GTK shell's hooks do there.
  void opens_window(std::string_view label, std::string url, shell::UserGesture gesture = shell::UserGesture::no) {
    if (label == windows::kMainWindow) {
      const auto now = app().runtime().clock().now_steady().time_since_epoch();
      run_.probe->window_requested(url, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    app().page_opens_window(label, std::move(url), gesture);
  }

  bool answer(std::string_view title, shell::SaveChoice choice) {
    auto shown = app().open_save_dialogs();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].dialog.title == title) return app().answer_save_dialog(i, std::move(choice));
    }
    app().pump();
    return false;
  }

  // The site's page: the mark the trainer-page script sets when a document of the site loads (the
  // page's own URL and the time it ran), which the document keeps while it is shown.
  void script_site() {
    const auto site = url_policy::site_base_url()->origin().serialize();
    auto mark = std::make_shared<std::optional<std::string>>();
    // Offline, the site's page never comes, nor its ready mark.
    const bool ready = site_ready_ && site_reachable_;
    app().script_page(site, {
        .on_eval = [mark](std::string_view script) {
          if (!*mark || script.find("__TOLVENMARK_PAGE_READY__") == std::string_view::npos) {
            return shell::sim::EvalReply::value("null");
          }
          return shell::sim::EvalReply::string(**mark);
        },
        .load_fails = !site_reachable_,
        .never_answers = !site_answers_,
        .on_loaded = [mark, ready](SimApp& sim, const std::string& label) {
          auto shown = sim.window(label);
          if (!shown) return;
          *mark = ready ? std::optional<std::string>(fmt::format(R"({{"at":{},"page":{}}})",
                                                                 sim.runtime().clock().now_unix_ms(),
                                                                 shell::json_string(shown->url)))
                        : std::nullopt;
        },
    });
  }

  // The program of the current start.
  SimApp& app() { return *run_.app; }

  SimRun run_;
  std::filesystem::path scratch_;
  int restarts_ = 0;
  bool site_ready_ = true;
  bool site_answers_ = true;
  bool site_reachable_ = true;
};

class Contract : public testing::AppTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    wrap_shell_context = [this](shell::ShellContext shell_context) {
      auto [with_counting, counting] = counted(std::move(shell_context));
      pages = counting;
      return with_counting;
    };
    make_builder = [this] {
      return client_builder([this](shell::App& started) { probe = std::make_unique<Probe>(started, pages); });
    };
  }
  void TearDown() override {
    AppTest::TearDown();
    probe.reset();
  }

  std::shared_ptr<const CountingPages> pages;
  std::unique_ptr<Probe> probe;
};

TEST_P(Contract, HoldsOnTheSimulatedShell) {
  if (!GetParam().sim_pending.empty()) GTEST_SKIP() << GetParam().sim_pending;
  start();
  ASSERT_TRUE(probe);
  std::filesystem::create_directories(dir / "scratch");
  std::filesystem::create_directories(*options().documents_dir);
  SimDesktop desktop({.app = app, .probe = probe, .data_dir = dir / "data", .home_dir = options().home_dir,
                      .start_again = [this] { start_again(); }},
                     dir / "scratch");
  desktop.site_marks_ready(GetParam().site_ready);
  desktop.site_reachable(GetParam().site_reachable);
  Findings findings;
  GetParam().run(desktop, findings);
  for (const auto& failure : findings.failures()) ADD_FAILURE() << failure;
}

INSTANTIATE_TEST_SUITE_P(Shell, Contract, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace tolvenmark::contract
