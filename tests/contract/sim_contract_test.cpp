// The shell contract on the simulated shell: the client as it ships, in-process, on virtual time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/contract/desktop.h"
#include "tests/contract/probe.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::contract {

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

namespace {

using shell::sim::SimApp;

class SimDesktop final : public Desktop {
 public:
  SimDesktop(SimApp& app, Probe& probe, std::filesystem::path scratch)
      : app_(app), probe_(probe), scratch_(std::move(scratch)) {}

  std::vector<MenuEntry> menu() override {
    std::vector<MenuEntry> entries;
    if (!app_.menu()) return entries;
    for (const auto& submenu : app_.menu()->submenus()) {
      for (const auto& item : submenu->items()) entries.push_back({submenu->text(), item->text(), item->enabled()});
    }
    return entries;
  }

  bool menu_bar_showing() override {
    auto main = app_.window("main");
    return main && main->has_menu && main->menu_visible;
  }

  bool choose(std::string_view submenu, std::string_view label) override {
    if (!menu_bar_showing()) return false;  // nothing to click
    for (const auto& sub : app_.menu()->submenus()) {
      if (sub->text() != submenu || !sub->enabled()) continue;
      for (const auto& item : sub->items()) {
        if (item->text() != label || !item->enabled()) continue;
        app_.activate_menu(item->id());
        app_.pump();
        return true;
      }
    }
    return false;
  }

  void press(std::string_view key) override {
    // The page has the focus: its key handler sees the key first, then the window's accelerators.
    const std::uint32_t virtual_key = key == "F11" ? shell::kVirtualKeyF11 : 0;
    auto [down, answers] = app_.press_key("main", {.virtual_key = virtual_key, .modifiers = {},
                                                   .kind = shell::KeyEventKind::key_down, .was_key_down = false});
    if (!down.handled) app_.press_accelerator(key);
    (void)app_.press_key("main", {.virtual_key = virtual_key, .modifiers = {}, .kind = shell::KeyEventKind::key_up,
                                  .was_key_down = true});
    app_.pump();
  }

  std::vector<DialogView> dialogs() override {
    std::vector<DialogView> views;
    for (const auto& shown : app_.open_dialogs()) {
      views.push_back({shown.dialog.title, shown.dialog.message,
                       shown.dialog.buttons.empty() ? std::vector<std::string>{"OK"} : shown.dialog.buttons});
    }
    return views;
  }

  bool click(std::string_view message, std::string_view button) override {
    auto shown = app_.open_dialogs();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].dialog.message.find(message) == std::string::npos) continue;
      auto labels = shown[i].dialog.buttons.empty() ? std::vector<std::string>{"OK"} : shown[i].dialog.buttons;
      auto at = std::find(labels.begin(), labels.end(), button);
      if (at == labels.end()) return false;
      constexpr shell::DialogAnswer kByPosition[] = {shell::DialogAnswer::first, shell::DialogAnswer::second,
                                                     shell::DialogAnswer::third};
      return app_.answer_dialog(i, kByPosition[at - labels.begin()]);
    }
    return false;
  }

  bool close(std::string_view title) override {
    auto shown = app_.open_dialogs();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].dialog.title == title) {
        return app_.answer_dialog(i, shell::DialogAnswer::closed);
      }
    }
    return false;
  }

  bool save_as(std::string_view dialog, const std::filesystem::path& file) override { return answer(dialog, file); }
  bool cancel_save(std::string_view dialog) override { return answer(dialog, shell::SaveCancelled{}); }

  int windows() override { return static_cast<int>(app_.window_labels().size()); }

  bool close_window(std::string_view title) override {
    for (const auto& label : app_.window_labels()) {
      if (auto window = app_.window(label); window && window->title == title) {
        app_.user_closes(label);
        app_.pump();
        return true;
      }
    }
    return false;
  }

  void page_does(std::string_view label, const PageAction& action) override {
    switch (action.kind) {
      case PageAction::Kind::link:
      case PageAction::Kind::form:
      case PageAction::Kind::script: app_.page_navigates(label, action.url); break;
      case PageAction::Kind::open: app_.page_opens_window(label, action.url); break;
      case PageAction::Kind::frame_alert: break;  // the page's alert shows nothing in any frame
    }
    app_.pump();
  }

  std::optional<int> requests(std::string_view url_prefix) override {
    int count = 0;
    for (const auto& url : app_.requested_urls()) count += url.starts_with(url_prefix) ? 1 : 0;
    return count;
  }

  std::string other_origin() override { return "https://elsewhere.test"; }
  void start_page_runs() override { app_.invoke("main", "connection_action", R"({"action":"start"})"); }
  int restarts() override { return app_.restarts(); }
  std::string probe(std::string_view command) override { return probe_.handle(command); }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    // Virtual time moves in steps; tasks on the runtime's workers get a moment of real time each.
    // `done` may act (answer a dialog once it is there), so it is asked once per look.
    for (auto waited = 0ms; waited <= limit; waited += 100ms) {
      if (app_.loop_ended()) return done();
      if (app_.pump_until(done, 2ms)) return true;
      app_.advance(100ms);
    }
    return false;
  }

  std::filesystem::path scratch() override { return scratch_; }

 private:
  bool answer(std::string_view title, shell::SaveChoice choice) {
    auto shown = app_.open_save_dialogs();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].dialog.title == title) return app_.answer_save_dialog(i, std::move(choice));
    }
    app_.pump();
    return false;
  }

  SimApp& app_;
  Probe& probe_;
  std::filesystem::path scratch_;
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
  start();
  ASSERT_TRUE(probe);
  std::filesystem::create_directories(dir / "scratch");
  SimDesktop desktop(*app, *probe, dir / "scratch");
  Findings findings;
  GetParam().run(desktop, findings);
  for (const auto& failure : findings.failures()) ADD_FAILURE() << failure;
}

INSTANTIATE_TEST_SUITE_P(Shell, Contract, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace tolvenmark::contract
