// The setup sequence and the run-event callbacks on the simulated shell.
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "platform/json/value.h"
#include "src/message_dialog/message_dialog.h"
#include "src/windows/window_labels.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::testing {
namespace {

// Starts the simulated app and checks what setup visibly leaves behind: the ordered startup events
// and their JSON details, a runtime log file that mirrors the in-memory ring, and the removal of
// temporary files from interrupted writes. It also checks the startup probe of system and
// environment, and the main window's size, URL and guarded initialization script. Failure paths
// are covered as well: an unwritable data directory or an unknown webview version still lets setup
// finish, while a main window that cannot be created ends setup with an error box. Further cases
// cover reading back the previous run's log, focusing on a second launch, exiting when main
// closes, and message dialogs shown from a worker task or before any window exists.
class Setup : public AppTest {};

TEST_F(Setup, ANormalStartWritesItsEventsInOrderToTheRingAndTheFile) {
  start();
  // The full list pins the order. The profile is chosen before the connection starts, and the
  // window is created and the webview attached before navigation. page-load appears twice: once
  // for the started load and once for the finished one.
  EXPECT_EQ(event_names(), (std::vector<std::string>{
                               "native startup",
                               "native profile-selected",
                               "main connection-started",
                               "main window-created",
                               "main webview-attached",
                               "main navigation-policy",
                               "main navigation-started",
                               "main page-load",
                               "main page-load",
                               "main navigation-completed",
                           }));
  EXPECT_EQ(events()[1].details, R"({"preparationFailed":false,"temporary":false})");
  // Generation 1 is the first connection; later connections get higher numbers.
  EXPECT_EQ(events()[2].details, R"({"generation":1})");
  EXPECT_EQ(events()[3].details, "{}");
  // The start page counts as destination startup, and the navigation policy allows it.
  EXPECT_EQ(events()[5].details, R"({"allowed":true,"destination":"startup"})");
  EXPECT_EQ(events()[7].details, R"({"destination":"startup","finished":false})");
  EXPECT_EQ(events()[8].details, R"({"destination":"startup","finished":true})");

  auto lines = runtime_log::read_runtime_log(file_text(log_file()));
  // Parsing the file back and comparing it with the in-memory events checks that every entry
  // reached disk, in order.
  EXPECT_EQ(lines, events());
  EXPECT_TRUE(app->state<runtime_log::RuntimeLog>()->snapshot().persisted);
  // Still loading: the start page has not sent start, so the site is the recorded target but is
  // not shown yet.
  EXPECT_EQ(startup_state().phase, "loading");
  EXPECT_EQ(startup_state().generation, 1u);
  EXPECT_EQ(startup_state().target, site);
}

// Killed writes of the client's own files leave temporary files; the next start removes them, and
// only them.
TEST_F(Setup, TheStartRemovesTheTemporaryFilesOfInterruptedWrites) {
  // A fixed UUID-shaped identifier gives the movement files the name form that the cleanup
  // recognizes.
  const std::string id = "0123abcd-0123-4567-89ab-0123456789ab";
  const std::filesystem::path movement = dir / "data" / "logs" / "movement";
  struct Entry {
    std::filesystem::path path;
    bool stays;
  };
  // Removed: dot-prefixed names with a random suffix and movement-<id>.tmp. Kept: the finished
  // movement json, a tmp without an id, the real settings file and an unrelated notes.tmp.
  const Entry entries[] = {
      {dir / "config" / ".fullscreen-window.jsonXy12Zw.tmp", false},
      {dir / "data" / ".tmpAb12Cd", false},
      {movement / ("movement-" + id + ".tmp"), false},
      {movement / ("movement-" + id + ".json"), true},
      {movement / "movement-notes.tmp", true},
      {dir / "config" / ".fullscreen-window.json", true},
      {dir / "config" / "notes.tmp", true},
  };
  for (const auto& entry : entries) {
    std::filesystem::create_directories(entry.path.parent_path());
    // One brace makes each file exist with some content; the content itself does not matter to the
    // cleanup.
    std::ofstream(entry.path) << "{";
  }
  start();
  for (const auto& entry : entries) EXPECT_EQ(std::filesystem::exists(entry.path), entry.stays) << entry.path;
}

TEST_F(Setup, TheStartupEventReportsTheSystemItRunsOn) {
  // Present with an empty value counts as present.
  ::setenv("GDK_BACKEND", "", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  start();
  struct utsname name {};
  // uname supplies the expected arch, so the comparison holds on any machine.
  ASSERT_EQ(::uname(&name), 0);
  auto details = json::parse_value(events().front().details);
  ASSERT_TRUE(details);
  // Comparing parsed values makes key order and whitespace irrelevant. Only the two variables set
  // above turn their overrides true.
  EXPECT_EQ(*details, json::Value::parse(std::string(R"({"arch":")") + name.machine + R"(",
      "compositingModeOverride":false,"cpuRenderingOverride":false,"dataDirectoryWritable":true,
      "displayBackendOverride":true,"dmabufRendererOverride":true,"os":"linux","softwareGlOverride":false,
      "version":"0.0.3","webviewVersion":"sim-1.0"})"));
  // The probe's temporary file is gone again.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "data")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(Setup, AnUnwritableDataDirectoryAndAnUnknownBrowserVersionDoNotStopSetup) {
  std::ofstream(dir / "plain") << "a file where the data directory should be";
  auto with = options();
  // A regular file named plain makes plain/data impossible to create, so the writability probe
  // fails.
  with.local_data_dir = dir / "plain" / "data";
  // With no webview version reported, the startup details record it as JSON null.
  with.webview_version = std::nullopt;
  start(with);
  // The streamed value is dereferenced only when the assertion fails, and then it prints the
  // error.
  ASSERT_FALSE(app->setup_error()) << *app->setup_error();
  auto details = json::parse_value(events().front().details);
  EXPECT_EQ((*details)["dataDirectoryWritable"], false);
  EXPECT_TRUE((*details)["webviewVersion"].is_null());
  EXPECT_TRUE(app->window(windows::kMainWindow));
}

TEST_F(Setup, TheMainWindowOpensOnTheStartPageWithTheGuardedScript) {
  start();
  auto main = app->window(windows::kMainWindow);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, local_page("startup.html"));
  EXPECT_EQ(main->title, "Tolvenmark");
  EXPECT_EQ(main->requested_inner_size, (shell::LogicalSize{1280, 800}));
  EXPECT_EQ(main->min_inner_size, (shell::LogicalSize{960, 640}));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->data_directory);
  ASSERT_EQ(main->initialization_scripts.size(), 1u);
  // The injected script is wrapped in an origin check, so it runs only in documents whose origin
  // equals the site's, not in the local start page.
  EXPECT_EQ(main->initialization_scripts[0], "if(window.location.origin === \"" + site_origin() + "\"){ " +
                                                 std::string(context::injected_script()) + " }");
  // Only main exists after setup; other windows are created on demand.
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{std::string(windows::kMainWindow)});
}

TEST_F(Setup, AMainWindowThatCannotBeCreatedEndsSetupAfterItsTraceAndBox) {
  // before_run runs ahead of setup, so main's create_window fails with this message.
  before_run = [](SimApp& sim) { sim.fail_request(windows::kMainWindow, "create_window", "no browser engine"); };
  start();
  EXPECT_EQ(app->setup_error(), "no browser engine");
  // The trace stops at window-create-failed, with no webview or navigation events, and all four
  // entries reach the log file.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"native startup", "native profile-selected",
                                                     "main connection-started", "native window-create-failed"}));
  EXPECT_EQ(runtime_log::read_runtime_log(file_text(log_file())).size(), 4u);
  auto boxes = app->system_message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Tolvenmark · 启动失败");
  EXPECT_EQ(boxes[0].text, "客户端页面初始化失败。请检查 WebKitGTK 是否正常安装，以及安全软件的拦截记录。启动日志已尝试保存到应用日志目录。");
  EXPECT_EQ(boxes[0].kind, shell::DialogKind::error);
  EXPECT_TRUE(app->window_labels().empty());
}

TEST_F(Setup, TheNextStartReadsThePreviousLogBackAndKeepsOnlyItsOwnEvents) {
  std::filesystem::create_directories(log_file().parent_path());
  // One line in the log's JSON-lines form, as a previous run would leave it.
  std::ofstream(log_file()) << R"({"atUnixMs":1,"elapsedMs":0,"window":"native","event":"startup","details":{}})"
                            << "\n";
  start();
  auto snapshot = app->state<runtime_log::RuntimeLog>()->snapshot();
  ASSERT_EQ(snapshot.previous.size(), 1u);
  EXPECT_EQ(snapshot.previous[0].at_unix_ms, 1u);
  // The old entry moves into previous, while the file is rewritten with only this run's entries.
  EXPECT_EQ(runtime_log::read_runtime_log(file_text(log_file())), snapshot.entries);
}

TEST_F(Setup, ASecondLaunchBringsTheMainWindowForward) {
  start();
  app->minimize_window(windows::kMainWindow);
  // The arguments and working directory play no part here. Only the refocusing of the existing
  // main window is checked, and no second window appears.
  app->launch_second_instance({"--ignored", "argument"}, "/somewhere");
  app->pump();
  auto main = app->window(windows::kMainWindow);
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{std::string(windows::kMainWindow)});
}

TEST_F(Setup, ClosingTheMainWindowEndsTheProgramWithCodeZeroAndClosingAnotherDoesNot) {
  start();
  ASSERT_TRUE(app->create_window({.label = std::string(windows::kLibraryWindow), .url = local_page("library.html")}));
  app->pump();
  app->user_closes(windows::kLibraryWindow);
  // Closing a window other than main sets no exit code and keeps the loop running.
  EXPECT_FALSE(app->exit_code());
  EXPECT_FALSE(app->loop_ended());
  app->user_closes(windows::kMainWindow);
  app->pump();
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_TRUE(app->loop_ended());
}

TEST_F(Setup, AMessageDialogFromATaskIsOwnedByTheMainWindowAndDoesNotWait) {
  start();
  std::atomic<bool> returned{false};
  // The closure runs on a runtime worker, not the main loop. returned shows that
  // show_message_dialog came back without waiting for an answer.
  ASSERT_TRUE(runtime->post([this, &returned] {
    message_dialog::show_message_dialog(*app, "第一段\n\n第二段");
    returned = true;
  }));
  // Both must hold: the call returned, and the dialog is shown.
  ASSERT_TRUE(app->pump_until([&] { return returned && app->open_dialogs().size() == 1; }));
  auto dialog = app->open_dialogs()[0].dialog;
  EXPECT_EQ(dialog.title, "Tolvenmark");
  EXPECT_EQ(dialog.message, "第一段\n\n第二段");
  EXPECT_EQ(dialog.kind, shell::DialogKind::info);
  EXPECT_TRUE(dialog.buttons.empty());
  ASSERT_TRUE(dialog.parent);
  EXPECT_EQ(dialog.parent->label, windows::kMainWindow);

  app->user_closes(windows::kMainWindow);
  // Called again after main has closed, this takes the path without a parent window; the test only
  // needs it to return.
  message_dialog::show_message_dialog(*app, "again");
}

TEST_F(Setup, AMessageDialogWithoutTheMainWindowHasNoParent) {
  // Built but not run: setup has not created the main window.
  auto built = SimApp::build(main::make_app_builder(), context::make_shell_context(context, runtime), options());
  ASSERT_TRUE(built);
  auto other = std::move(*built);
  message_dialog::show_message_dialog(*other, "notice");
  other->pump();
  ASSERT_EQ(other->open_dialogs().size(), 1u);
  // Before setup there is no main window, so the dialog is shown without a parent.
  EXPECT_FALSE(other->open_dialogs()[0].dialog.parent);
}

}  // namespace
}  // namespace tolvenmark::testing
