// The recovery dialog: opened by the connection time-out, the menu, a failed start and a crashed
// main webview, at most once at a time, and its three answers.
#include "src/recovery/recovery.h"
#include "src/windows/window_labels.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::testing {
namespace {

// Checks the recovery dialog through the harness. Four triggers open it: a 30-second virtual wait
// with no start from the start page, the help menu entry, a failed start navigation, and selected
// process failures in the main window. While one dialog is open, a further trigger only records
// its own event. The three buttons map to restart, diagnostics export and close, and a dismissal
// without a button counts as close. Tests find the dialog by title and assert on event names, the
// restart count and the open dialogs.
constexpr std::string_view kRecovery = "Tolvenmark · 连接帮助";

class Recovery : public AppTest {
 protected:
  // The start page never sends "start": the first watchdog times out.
  void time_out() {
    // Advancing exactly 30 s reaches the generation-1 watchdog's deadline. pump_until then spins
    // the loop until the dialog appears, failing the test if it never does.
    app->advance(30s);
    ASSERT_TRUE(app->pump_until([&] { return dialogs_titled(kRecovery).size() == 1; }));
  }
};

TEST_F(Recovery, TheTimeOutOpensTheDialogWithItsTextsAndNoOwner) {
  start();
  time_out();
  auto dialog = dialogs_titled(kRecovery)[0].dialog;
  EXPECT_EQ(dialog.message,
            "页面未正常显示时，可以重新启动客户端，或导出诊断信息交给维护者。\n\n重启会结束当前训练，原有设置和地图会保留。"
            "\n\n如果重启后仍白屏，可从 Tolvenmark 菜单选择「用临时设置重启」进行检查。");
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"重新启动", "导出诊断", "关闭"}));
  EXPECT_FALSE(dialog.parent);
  // The timeout has also moved main to the local help page; the dialog comes on top of that
  // navigation.
  EXPECT_EQ(main_url(), local_page("index.html"));
  auto names = event_names();
  auto timeout = std::find(names.begin(), names.end(), "main connection-timeout");
  ASSERT_NE(timeout, names.end());
  // Searching from the timeout onward proves the order: opened after the timeout, then dispatched
  // with no event in between.
  auto opened = std::find(timeout, names.end(), "native recovery-opened");
  ASSERT_NE(opened, names.end());
  EXPECT_EQ(*(opened + 1), "native recovery-dispatched");
}

TEST_F(Recovery, WhileItIsOpenHelpOnlyRecordsTheActivationAndAfterCloseItOpensAgain) {
  start();
  time_out();
  app->activate_menu("help");
  app->pump();
  // The second trigger is still logged as a menu activation, but recovery-opened stays at one and
  // only one dialog is listed.
  EXPECT_EQ(count_events("menu-activated"), 1u);
  EXPECT_EQ(count_events("recovery-opened"), 1u);
  EXPECT_EQ(dialogs_titled(kRecovery).size(), 1u);

  // The third answer is the close button. It records recovery-closed without restarting and frees
  // the single-dialog slot, so the next help opens a new dialog.
  answer(kRecovery, shell::DialogAnswer::third);
  EXPECT_EQ(count_events("recovery-closed"), 1u);
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_TRUE(dialogs_titled(kRecovery).empty());

  app->activate_menu("help");
  app->pump();
  EXPECT_EQ(count_events("recovery-opened"), 2u);
  EXPECT_EQ(dialogs_titled(kRecovery).size(), 1u);
  // A dialog closed without a button counts like "关闭".
  answer(kRecovery, shell::DialogAnswer::closed);
  EXPECT_EQ(count_events("recovery-closed"), 2u);
  EXPECT_EQ(app->restarts(), 0);
}

TEST_F(Recovery, RestartRecordsItsEventsAndRestartsTheClient) {
  start();
  app->activate_menu("help");
  app->pump();
  answer(kRecovery, shell::DialogAnswer::first);
  auto names = event_names();
  ASSERT_GE(names.size(), 2u);
  // The last two events fix the order: the dialog's closing is recorded before the restart.
  EXPECT_EQ(names[names.size() - 2], "native recovery-closed");
  EXPECT_EQ(names.back(), "native user-restart");
  EXPECT_EQ(app->restarts(), 1);
}

TEST_F(Recovery, ExportStartsTheDiagnosticsExportWithItsSaveDialog) {
  start();
  app->activate_menu("help");
  app->pump();
  answer(kRecovery, shell::DialogAnswer::second);
  EXPECT_EQ(count_events("recovery-closed"), 1u);
  // The save dialog opens later, so the loop is pumped until it shows up; its suggested file name
  // has a fixed prefix.
  ASSERT_TRUE(app->pump_until([&] { return app->open_save_dialogs().size() == 1; }));
  EXPECT_TRUE(app->open_save_dialogs()[0].dialog.default_name.starts_with("Tolvenmark-diagnostics-"));
  // Cancelling ends the export. settle drains the remaining work so that a late restart would
  // still be counted.
  ASSERT_TRUE(app->answer_save_dialog(0, shell::SaveCancelled{}));
  settle();
  EXPECT_EQ(app->restarts(), 0);
}

TEST_F(Recovery, AStartWhoseNavigationFailsOpensTheDialog) {
  start();
  // Failing main's next navigate request makes the start action's navigation fail. The command
  // rejects with a user-facing text, and the dialog follows on its own.
  app->fail_request(windows::kMainWindow, "navigate", "the webview is gone");
  auto outcome = invoke(windows::kMainWindow, "connection_action", R"({"action":"start"})");
  EXPECT_EQ(outcome->json, "\"暂时无法打开训练器\"");
  ASSERT_TRUE(app->pump_until([&] { return dialogs_titled(kRecovery).size() == 1; }));
  EXPECT_EQ(count_events("recovery-opened"), 1u);
}

// One parameter row: the generated test-name suffix, the window whose process failed, the failure
// kind passed to the shell, and whether the dialog is expected.
struct CrashCase {
  const char* name;
  std::string_view window;
  std::int32_t kind;
  bool opens_recovery;
};

class ProcessFailure : public Recovery, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(ProcessFailure, IsRecordedAndOnlyTheMainPageProcessesOpenTheDialog) {
  const auto& c = GetParam();
  start();
  // The library window exists only after its menu entry, so library cases open it first.
  if (c.window == windows::kLibraryWindow) {
    app->activate_menu("map-library");
    app->pump();
  }
  // The exit code is an error value, so the recorded details show exitCode as null.
  app->raise_process_failed(c.window, {.kind = c.kind, .reason = shell::process_failed_reason::kCrashed,
                                       .exit_code = std::unexpected(shell::kE_NOINTERFACE)});
  // The dialog opens from a task of the runtime's workers, through the main loop.
  if (c.opens_recovery) {
    // pump_until gives up after 20 s; the streamed text names the failure.
    EXPECT_TRUE(app->pump_until([&] { return !dialogs_titled(kRecovery).empty(); }, 20s)) << "no dialog opened";
  } else {
    // Cases expecting no dialog just drain pending work, so a dialog opened late would still show
    // up in the counts below.
    settle();
  }
  auto failed = events_named("process-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].window, c.window);
  // The details embed the case's kind number, so each row checks that its kind is recorded
  // unchanged.
  EXPECT_EQ(failed[0].details, "{\"exitCode\":null,\"kind\":" + std::to_string(c.kind) + ",\"reason\":3}");
  EXPECT_EQ(dialogs_titled(kRecovery).size(), c.opens_recovery ? 1u : 0u);
  EXPECT_EQ(count_events("recovery-opened"), c.opens_recovery ? 1u : 0u);
}

// Only browser exits, renderer exits and unresponsiveness in main open the dialog. GPU and
// frame-renderer exits in main, and a renderer exit in the library window, are only recorded.
INSTANTIATE_TEST_SUITE_P(
    Recovery, ProcessFailure,
    ::testing::Values(
        CrashCase{"MainBrowser", windows::kMainWindow, shell::process_failed_kind::kBrowserProcessExited, true},
        CrashCase{"MainRenderer", windows::kMainWindow, shell::process_failed_kind::kRenderProcessExited, true},
        CrashCase{"MainUnresponsive", windows::kMainWindow, shell::process_failed_kind::kRenderProcessUnresponsive,
                  true},
        CrashCase{"MainGpu", windows::kMainWindow, shell::process_failed_kind::kGpuProcessExited, false},
        CrashCase{"MainFrame", windows::kMainWindow, shell::process_failed_kind::kFrameRenderProcessExited, false},
        CrashCase{"LibraryRenderer", windows::kLibraryWindow, shell::process_failed_kind::kRenderProcessExited, false}),
    [](const ::testing::TestParamInfo<CrashCase>& p) { return std::string(p.param.name); });

TEST_F(Recovery, ACrashWhileTheDialogIsOpenOpensNoSecondOne) {
  start();
  time_out();
  // Both reason and exit code are error values and are recorded as null. This kind would open the
  // dialog, but the timeout's dialog is already open, so the count stays at one.
  app->raise_process_failed(windows::kMainWindow, {.kind = shell::process_failed_kind::kRenderProcessExited,
                                     .reason = std::unexpected(shell::kE_NOINTERFACE),
                                     .exit_code = std::unexpected(shell::kE_NOINTERFACE)});
  settle();
  EXPECT_EQ(events_named("process-failed").back().details, R"({"exitCode":null,"kind":1,"reason":null})");
  EXPECT_EQ(dialogs_titled(kRecovery).size(), 1u);
  EXPECT_EQ(count_events("recovery-opened"), 1u);
}

}  // namespace
}  // namespace tolvenmark::testing
