// The application menu: its items, and what each activation does.
#include "src/updates/state.h"
#include "src/windows/window_labels.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::testing {
namespace {

class Menu : public AppTest {
 protected:
  // Activates the item by its id and pumps once, so the action's main-loop work has run before the
  // test looks.
  void activate(std::string_view id) {
    app->activate_menu(id);
    app->pump();
  }
};

TEST_F(Menu, TheBarHoldsTheThreeSubmenusWithTheirItemsInOrder) {
  start();
  auto bar = app->menu();
  ASSERT_TRUE(bar);
  struct Expected {
    std::string id, label;
    std::optional<std::string> accelerator;
  };
  // Only the first two submenus are listed here. The third holds the update items, whose texts
  // follow the update state, so those are checked by id alone further down.
  const std::vector<std::pair<std::string, std::vector<Expected>>> expected{
      {"Tolvenmark",
       {{"help", "连接帮助", {}}, {"fresh-profile", "用临时设置重启", {}}, {"export-diagnostics", "导出诊断信息", {}},
        {"quit", "退出 Tolvenmark", {}}}},
      {"训练器",
       {{"home", "返回训练首页", {}}, {"reload", "重新加载", {}}, {"fullscreen", "切换全屏", "F11"},
        {"map-library", "地图资源管理", {}}}},
  };
  // Three submenus are required, but the loop walks only the two that expected lists.
  ASSERT_EQ(bar->submenus().size(), 3u);
  for (std::size_t s = 0; s < expected.size(); ++s) {
    const auto& submenu = *bar->submenus()[s];
    EXPECT_EQ(submenu.text(), expected[s].first);
    EXPECT_TRUE(submenu.enabled());
    ASSERT_EQ(submenu.items().size(), expected[s].second.size());
    for (std::size_t i = 0; i < submenu.items().size(); ++i) {
      const auto& item = *submenu.items()[i];
      const auto& want = expected[s].second[i];
      EXPECT_EQ(item.id(), want.id);
      EXPECT_EQ(item.text(), want.label) << want.id;
      EXPECT_TRUE(item.enabled()) << want.id;
      // An item with no accelerator must match an empty expectation, and only fullscreen carries
      // F11.
      EXPECT_EQ(item.accelerator() ? std::optional(item.accelerator()->keys) : std::nullopt, want.accelerator)
          << want.id;
    }
  }
  std::vector<std::string> update_ids;
  // The third submenu holds the update items, in this order.
  for (const auto& item : bar->submenus()[2]->items()) update_ids.push_back(item->id());
  EXPECT_EQ(update_ids, (std::vector<std::string>{"update-status", "update-progress", "update-check", "update-download",
                                                  "update-install"}));
  auto main = main_window();
  EXPECT_TRUE(main->has_menu);
  EXPECT_TRUE(main->menu_visible);
}

TEST_F(Menu, EveryActivationRecordsExactlyOneEventWithItsId) {
  start();
  // The ids mix update items that only show state, an unknown id, an id that differs from help
  // only in case, and the install and download items. Each activation must add exactly one
  // menu-activated event carrying the id as given.
  for (std::string id :
       {"update-status", "update-progress", "no-such-item", "HELP", "update-install", "update-download"}) {
    const auto before = count_events("menu-activated");
    activate(id);
    auto activated = events_named("menu-activated");
    ASSERT_EQ(activated.size(), before + 1) << id;
    EXPECT_EQ(activated.back().details, "{\"action\":" + shell::json_string(id) + "}");
    // Menu events are logged under the window name native, not main.
    EXPECT_EQ(activated.back().window, "native");
  }
  // None of these did anything else: no dialog, no failure.
  EXPECT_TRUE(app->open_dialogs().empty());
  EXPECT_EQ(count_events("menu-action-failed"), 0u);
}

TEST_F(Menu, HomeGoesBackToTheSiteBaseUrl) {
  site_marks_ready("null");
  start();
  // A site path with a query string; home must return main to the bare base URL.
  app->page_navigates(windows::kMainWindow, site + "maps/ascent?x=1");
  app->pump();
  activate("home");
  EXPECT_EQ(main_url(), site);
}

TEST_F(Menu, ReloadOnTheHelpPageRetriesAndElsewhereReloads) {
  site_marks_ready("null");
  start();
  const auto loads = count_events("page-load");
  // Reloading the start page leaves main on startup.html and adds two page-load events.
  activate("reload");  // the start page reloads
  EXPECT_EQ(main_url(), local_page("startup.html"));
  EXPECT_EQ(count_events("page-load"), loads + 2);

  app->page_navigates(windows::kMainWindow, local_page("index.html"));
  app->pump();
  // On the help page, reload does not reload the page: it navigates main to the site, and the
  // connection phase goes back to loading.
  activate("reload");
  EXPECT_EQ(main_url(), site);
  EXPECT_EQ(startup_state().phase, "loading");

  // A retry that fails is told to the user, not treated as a failed window action.
  app->page_navigates(windows::kMainWindow, local_page("index.html"));
  app->pump();
  // Main's next navigate request fails, so the retry leaves main on the help page.
  app->fail_request(windows::kMainWindow, "navigate", "gone");
  activate("reload");
  EXPECT_EQ(main_url(), local_page("index.html"));
  auto notices = dialogs_titled("Tolvenmark");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].dialog.message, "暂时无法重新连接");
  // The failure shows one notice titled Tolvenmark and records neither a failed window action nor
  // a recovery dialog.
  EXPECT_EQ(count_events("menu-action-failed"), 0u);
  EXPECT_EQ(count_events("recovery-opened"), 0u);
}

TEST_F(Menu, AFailedWindowActionIsLoggedAndOpensTheRecoveryDialog) {
  start();
  // Main's next reload request fails.
  app->fail_request(windows::kMainWindow, "reload", "the webview is gone");
  activate("reload");
  auto names = event_names();
  auto failed = std::find(names.begin(), names.end(), "main menu-action-failed");
  ASSERT_NE(failed, names.end());
  // The recovery-opened event comes right after the failure and is logged under native, not main.
  EXPECT_EQ(*(failed + 1), "native recovery-opened");
  EXPECT_EQ(dialogs_titled("Tolvenmark · 连接帮助").size(), 1u);

  // The dialog is open: a second failure is logged but opens nothing more.
  app->fail_request(windows::kMainWindow, "set_fullscreen", "no");
  activate("fullscreen");
  // Two failures are logged but only one recovery dialog opens, because the first is still open.
  EXPECT_EQ(count_events("menu-action-failed"), 2u);
  EXPECT_EQ(count_events("recovery-opened"), 1u);
}

TEST_F(Menu, QuitClosesTheMainWindowAndEndsTheProgram) {
  start();
  // The library window is opened first, so the quit runs with a second window open, and the
  // program must still end with exit code 0 once main is gone.
  activate("map-library");
  activate("quit");
  EXPECT_FALSE(app->window(windows::kMainWindow));
  EXPECT_EQ(app->exit_code(), 0);
  // Without `main` the window items do nothing after the event.
  for (std::string id : {"home", "reload", "fullscreen", "map-library", "quit"}) app->activate_menu(id);
  EXPECT_EQ(count_events("menu-action-failed"), 0u);
}

TEST_F(Menu, ExportDiagnosticsOpensTheSaveDialogOverTheMainWindow) {
  start();
  activate("export-diagnostics");
  // The save dialog opens asynchronously, so the test pumps until it is there.
  ASSERT_TRUE(app->pump_until([&] { return app->open_save_dialogs().size() == 1; }));
  auto save = app->open_save_dialogs()[0].dialog;
  ASSERT_TRUE(save.owner);
  EXPECT_EQ(save.owner->label, windows::kMainWindow);
  // Cancelling leaves no dialog open when the test ends.
  ASSERT_TRUE(app->answer_save_dialog(0, shell::SaveCancelled{}));
  settle();
}

TEST_F(Menu, CheckForUpdatesStartsAnInteractiveCheck) {
  start();
  // Let the silent check at start-up end first (the loopback port refuses at once).
  auto state = app->state<updates::State>();
  // The test waits for Idle under the state's mutex and then for no open dialog, so the
  // interactive check starts from an idle state with nothing on screen.
  ASSERT_TRUE(app->pump_until([&] {
    std::lock_guard lock(state->mutex);
    return state->fields.status == updates::UpdateStatus::Idle;
  }));
  ASSERT_TRUE(app->pump_until([&] { return app->open_dialogs().empty(); }));
  activate("update-check");
  // The interactive check tells its failure in the update dialog.
  ASSERT_TRUE(app->pump_until([&] { return !dialogs_titled("Tolvenmark 客户端更新").empty(); }));
}

}  // namespace
}  // namespace tolvenmark::testing
