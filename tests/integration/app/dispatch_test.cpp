// Page commands through the shell's bridge and the program's dispatcher.
#include "platform/shell/admission.h"
#include "src/main/dispatch_command.h"
#include "src/windows/window_labels.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::testing {
namespace {

class Dispatch : public AppTest {
 protected:
  // Moves the main window to the site base URL that SetUp stored, then pumps once so the
  // navigation has been handled before the test invokes anything.
  void on_site() {
    app->page_navigates(windows::kMainWindow, site);
    app->pump();
  }
};

// Each name differs from a real command only by case, one letter, or a missing or extra letter,
// and dispatch_command must return false for every one of them. The test takes that false as the
// call being handed back to the shell.
TEST_F(Dispatch, NamesThatAreNotCommandsAreLeftForTheShellToReject) {
  start();
  for (std::string name : {"LOAD_MAP_ASSET", "load_map_assat", "load_map_assets", "connection_actio"}) {
    // The call is built by hand and passed straight to the dispatcher, without pumping, so what is
    // checked is the dispatcher's own return value.
    shell::CommandCall call{.name = name, .webview = app->get_webview_window(windows::kMainWindow)};
    EXPECT_FALSE(main::dispatch_command(*app, call)) << name;
  }
}

TEST_F(Dispatch, CancelMapAssetResolvesNullOnceItsArgumentDecodes) {
  start();
  on_site();
  struct Case {
    std::string args;
    InvokeOutcome::State state;
  };
  // A string id resolves, while an empty object and a numeric id both reject. No site state is
  // needed beyond on_site.
  for (const auto& c :
       {Case{R"({"requestId":"00000000-0000-0000-0000-000000000009"})", InvokeOutcome::State::resolved_json},
        Case{"{}", InvokeOutcome::State::rejected}, Case{R"({"requestId":7})", InvokeOutcome::State::rejected}}) {
    auto outcome = invoke(windows::kMainWindow, "cancel_map_asset", c.args);
    EXPECT_EQ(outcome->state, c.state) << c.args;
    if (c.state == InvokeOutcome::State::resolved_json) {
      EXPECT_EQ(outcome->json, "null");
    } else {
      EXPECT_NE(outcome->json.find("requestId"), std::string::npos) << outcome->json;
    }
  }
}

TEST_F(Dispatch, ConnectionActionWithAWrongArgumentTypeIsAnArgumentError) {
  start();
  // This runs from the main window before any site navigation, with action given as a number
  // instead of a string.
  auto outcome = invoke(windows::kMainWindow, "connection_action", R"({"action":1})");
  EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected);
  EXPECT_NE(outcome->json.find("action"), std::string::npos);
  // The rejection must not be the handler's own refusal text, which shows that the argument error
  // is raised before the handler's check and that a wrong type never reaches it.
  EXPECT_NE(outcome->json, "\"此操作只用于本地连接帮助页\"");
}

TEST_F(Dispatch, LoadMapAssetIsStartedAsATaskThatAnswersForItself) {
  start();
  on_site();
  auto outcome = invoke(windows::kMainWindow, "load_map_asset", R"({"requestId":"x"})");
  EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected);
  // The rejection has to differ from the shell's not-found text for this name, which shows the
  // dispatcher claimed the command instead of letting it fall through.
  EXPECT_NE(outcome->json, shell::json_string(shell::not_found_text("load_map_asset")));
}

// The page's own engine refuses such values before they are sent; the bridge must not rely on it.
TEST_F(Dispatch, AHostileArgumentObjectIsAnArgumentErrorAndTheClientLivesOn) {
  start();
  on_site();
  // This is 200000 bytes: 100000 opening brackets and as many closing ones. It is valid JSON, but
  // nested far deeper than the decoder allows.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Exactly kMaxArgsBytes spaces sit inside a string value, so the keys and quotes around them
  // push the whole argument text past the limit.
  const std::string large(shell::kMaxArgsBytes, ' ');
  struct Case {
    std::string args;
    std::string rejection;
  };
  for (const auto& c : {
           Case{R"({"requestId":"r1","progress":{"__tolvenmarkChannel":1},"asset":)" + deep + "}",
                "command load_map_asset: the arguments are nested too deeply"},
           Case{R"({"requestId":"r1","asset":")" + large + R"("})",
                "command load_map_asset: the arguments are too large"},
       }) {
    auto outcome = invoke(windows::kMainWindow, "load_map_asset", c.args);
    EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected);
    // The expected texts name the command and the limit that was crossed, and they are compared
    // exactly, as JSON strings.
    EXPECT_EQ(outcome->json, shell::json_string(c.rejection));
  }
  // Both rejected calls used requestId r1. Cancelling it afterwards still resolves to null, so the
  // bridge keeps answering the client after the hostile input.
  auto after = invoke(windows::kMainWindow, "cancel_map_asset", R"({"requestId":"r1"})");
  EXPECT_EQ(after->json, "null");
}

TEST_F(Dispatch, TheMapLibraryCommandsRunAsTasksFromTheLibraryWindow) {
  start();
  ASSERT_TRUE(app->create_window({.label = std::string(windows::kLibraryWindow), .url = local_page("library.html")}));
  app->pump();
  // list_map_library resolves with an object whose first key is maps, and repairing an unknown
  // slug rejects with the handler's own text.
  auto listing = invoke(windows::kLibraryWindow, "list_map_library");
  EXPECT_EQ(listing->state, InvokeOutcome::State::resolved_json);
  EXPECT_TRUE(listing->json.starts_with(R"({"maps":[)")) << listing->json;

  auto repair = invoke(windows::kLibraryWindow, "repair_map_library", R"({"slug":"no-such-map"})");
  EXPECT_EQ(repair->state, InvokeOutcome::State::rejected);
  EXPECT_EQ(repair->json, "\"未找到这张地图的资源清单\"");
}

// The trainer commands' handlers take the table's word that their caller is `main`.
TEST_F(Dispatch, CommandsFromAWindowTheTableDoesNotNameAreRefusedBeforeTheirHandlers) {
  start();
  ASSERT_TRUE(app->create_window({.label = std::string(windows::kLibraryWindow), .url = local_page("library.html")}));
  app->pump();
  const std::string content = R"({"content":"{}"})";
  for (const auto& [command, args] : std::initializer_list<std::pair<std::string, std::string>>{
           {"load_map_asset", R"({"requestId":"00000000-0000-0000-0000-000000000001"})"},
           {"save_settings_export", content},
           {"save_movement_log", content}}) {
    // Each command is invoked from the library window and must be rejected with the shell's
    // refusal text for that command.
    auto outcome = invoke(windows::kLibraryWindow, command, args);
    EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected) << command;
    EXPECT_EQ(outcome->json, shell::json_string(shell::refusal_text(command))) << command;
  }
  // A save command that reached its body could open a save dialog, so an empty list confirms the
  // refusal came before any handler ran.
  EXPECT_TRUE(app->open_save_dialogs().empty());
}

TEST_F(Dispatch, ThePageServicesReachTheirBodies) {
  // This is called before start, so the script is queued and handed to the app when it is built.
  site_marks_ready("null");
  start();
  // From the start page: the export's save dialog opens over the calling window.
  auto exported = app->invoke(windows::kMainWindow, "export_diagnostics");
  ASSERT_TRUE(app->pump_until([&] { return app->open_save_dialogs().size() == 1; }));
  ASSERT_TRUE(app->answer_save_dialog(0, shell::SaveCancelled{}));
  ASSERT_TRUE(app->pump_until([&] { return exported->state != InvokeOutcome::State::pending; }));
  // Cancelling the save dialog makes the export resolve with false.
  EXPECT_EQ(exported->json, "false");

  // On the site, the two trainer commands answer with their own checks' texts.
  on_site();
  auto settings = invoke(windows::kMainWindow, "save_settings_export", R"({"content":"not json"})");
  EXPECT_EQ(settings->state, InvokeOutcome::State::rejected);
  EXPECT_EQ(settings->json, "\"设置文件格式无效\"");
  auto movement = invoke(windows::kMainWindow, "save_movement_log", R"({"content":"{}"})");
  EXPECT_EQ(movement->state, InvokeOutcome::State::rejected);
  // Only a substring of the message is checked here, not the full text.
  EXPECT_NE(movement->json.find("日志"), std::string::npos) << movement->json;
}

}  // namespace
}  // namespace tolvenmark::testing
