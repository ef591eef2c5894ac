// The diagnostics export on its three roads: the page command (from `main` or `library`), and the
// menu's and recovery dialog's task; the page snapshot from `main`; one export at a time.
#include "src/diagnostics/diagnostics_export.h"

#include "platform/json/value.h"
#include "src/runtime_log/runtime_log.h"
#include "src/supervision/startup.h"
#include "src/windows/window_labels.h"
#include "tests/integration/services/harness.h"

namespace tolvenmark::services {
namespace {

using shell::sim::EvalReply;
using testing::answer_of;

// Exports diagnostics through the page command from main or library and through
// diagnostics_export_task, with the test answering the save dialog. Setup adds a Startup state in
// phase "timeout" and a runtime log holding one startup event. The trainer page in main returns
// the snapshot only to scripts carrying the snapshot marker. The tests read the saved file back as
// JSON and check the one-export-at-a-time flag, dialog owners and messages, and the three-second
// snapshot deadline on virtual time. kSnapshot carries one extra key that the export must drop.
const std::string kSnapshot =
    R"({"loadingState":"ready","readyState":"complete","online":true,"focused":true,"hidden":false,)"
    R"("canvasWidth":1,"canvasHeight":2,"webgl2":true,"contextLost":false,"pointerLocked":false,"scriptErrors":0,)"
    R"("rejectedPromises":0,"pointerLockErrors":0,"contextLosses":0,"lastErrorType":"none","extra":1})";

class DiagnosticsExport : public testing::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    auto startup = std::make_shared<supervision::Startup>(*url_policy::site_base_url(), 0);
    startup->phase = "timeout";
    sim->manage(startup);
    sim->manage(runtime_log::open_runtime_log(dir / "logs", clock));
    runtime_log::record_event(*sim, "native", "startup", runtime_log::Details().add("version", "0.0.3"));
  }

  // The trainer page in `main` answers the snapshot script with this reply.
  void page_answers(EvalReply reply) {
    sim->script_page(site_url(), {.on_eval = [reply](std::string_view script) {
                       return script.find("__TOLVENMARK_SUPPORT_SNAPSHOT__") != std::string_view::npos
                                  ? reply
                                  : EvalReply::value("null");
                     }});
  }

  std::string expected_name() const {
    // The default name comes from the virtual clock's time in whole seconds.
    return diagnostics::diagnostics_file_name(clock.now_unix_ms() / 1000);
  }

  std::vector<std::string> message_texts() const {
    std::vector<std::string> texts;
    for (const auto& shown : sim->open_dialogs()) texts.push_back(shown.dialog.message);
    return texts;
  }
};

TEST_F(DiagnosticsExport, FromTheLibraryPageWithTheSnapshotOfMain) {
  page_answers(EvalReply::string(kSnapshot));
  // The command comes from library, yet the snapshot is taken from main's page.
  auto outcome = sim->invoke(windows::kLibraryWindow, "export_diagnostics");
  ASSERT_TRUE(wait_for_save_dialogs(1));
  const auto shown = sim->open_save_dialogs()[0].dialog;
  EXPECT_EQ(shown.title, "导出诊断信息");
  EXPECT_EQ(shown.default_name, expected_name());
  ASSERT_TRUE(shown.owner);
  EXPECT_EQ(shown.owner->label, windows::kLibraryWindow);
  EXPECT_EQ(shown.filters[0].extensions, std::vector<std::string>{"json"});

  const auto target = dir / "out" / shown.default_name;
  sim->answer_save_dialog(0, target);
  ASSERT_TRUE(settled(outcome));
  EXPECT_EQ(answer_of(*outcome), "resolved true");

  const std::string text = test::read_text(target);
  // The file is pretty JSON with no trailing newline, and it must equal its own re-serialised
  // form.
  EXPECT_NE(text.back(), '\n');
  auto document = json::parse_value(text);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(json::write_pretty(*document), text);  // pretty, sorted, two spaces
  EXPECT_EQ((*document)["createdAtUnix"], json::Value(clock.now_unix_ms() / 1000));
  EXPECT_EQ(json::write_compact((*document)["app"]), R"({"id":"com.tolvenmark.desktop","version":"0.0.3"})");
  EXPECT_EQ((*document)["connection"]["phase"], "timeout");
  EXPECT_EQ((*document)["system"]["webview"], "sim-1.0");
  EXPECT_EQ((*document)["page"]["canvasHeight"], json::Value(2u));
  // Only known snapshot fields are kept: extra is dropped, and the performance field the snapshot
  // lacks appears as null.
  EXPECT_FALSE((*document)["page"].contains("extra"));
  EXPECT_TRUE((*document)["page"]["performance"].is_null());
  EXPECT_EQ((*document)["native"]["persisted"], true);
  ASSERT_EQ((*document)["native"]["events"].size(), 1u);
  EXPECT_EQ((*document)["native"]["events"][0]["event"], "startup");
  EXPECT_EQ((*document)["privacy"], std::string(diagnostics::kPrivacyNote));
}

TEST_F(DiagnosticsExport, OneExportAtATimeOnEveryRoad) {
  page_answers(EvalReply::value("null"));
  auto first = sim->invoke(windows::kMainWindow, "export_diagnostics");
  ASSERT_TRUE(wait_for_save_dialogs(1));
  EXPECT_EQ(sim->open_save_dialogs()[0].dialog.owner->label, windows::kMainWindow);

  // This invoke helper pumps until settled, so the rejection arrives while the first save dialog
  // is still open.
  auto second = invoke(windows::kLibraryWindow, "export_diagnostics");
  EXPECT_EQ(answer_of(*second), "rejected \"诊断导出窗口已打开\"");
  // The task road shows a message dialog titled Tolvenmark instead of rejecting, and no second
  // save dialog opens.
  runtime->spawn_detached(diagnostics::diagnostics_export_task(*sim));
  ASSERT_TRUE(sim->pump_until([&] { return !sim->open_dialogs().empty(); }));
  EXPECT_EQ(message_texts(), std::vector<std::string>{"诊断导出窗口已打开"});
  EXPECT_EQ(sim->open_dialogs()[0].dialog.title, "Tolvenmark");
  EXPECT_EQ(sim->open_save_dialogs().size(), 1u);

  sim->answer_save_dialog(0, shell::SaveCancelled{});
  ASSERT_TRUE(settled(first));
  // A cancel resolves false and frees the flag for the third export.
  EXPECT_EQ(answer_of(*first), "resolved false");

  // The flag is free again once the first export has finished.
  auto third = sim->invoke(windows::kMainWindow, "export_diagnostics");
  ASSERT_TRUE(wait_for_save_dialogs(1));
  sim->answer_save_dialog(0, dir / "out" / "d.json");
  ASSERT_TRUE(settled(third));
  EXPECT_EQ(answer_of(*third), "resolved true");
  auto document = json::parse_value(test::read_text(dir / "out" / "d.json"));
  ASSERT_TRUE(document);
  // The page answered null, so the export's page field is null too.
  EXPECT_TRUE((*document)["page"].is_null());  // no snapshot function on the page
}

TEST_F(DiagnosticsExport, TheMenuRoadWithoutMainHasNoOwnerNoPageAndShowsNothingOnCancel) {
  // With main closed, the save dialog has no owner and no page is asked for a snapshot.
  sim->user_closes(windows::kMainWindow);
  sim->pump();
  auto cancelled = runtime->spawn(diagnostics::diagnostics_export_task(*sim));
  ASSERT_TRUE(wait_for_save_dialogs(1));
  EXPECT_FALSE(sim->open_save_dialogs()[0].dialog.owner);
  sim->answer_save_dialog(0, shell::SaveCancelled{});
  ASSERT_TRUE(sim->pump_until([&] { return cancelled.finished(); }));
  runtime->spawn_detached(diagnostics::diagnostics_export_task(*sim));
  ASSERT_TRUE(wait_for_save_dialogs(1));
  // The earlier cancel left no message dialog; only the path without .json brings one up.
  EXPECT_TRUE(sim->open_dialogs().empty());
  sim->answer_save_dialog(0, dir / "out" / "d.txt");
  ASSERT_TRUE(sim->pump_until([&] { return !sim->open_dialogs().empty(); }));
  EXPECT_EQ(message_texts(), std::vector<std::string>{"请保存为 JSON 文件"});
}

TEST_F(DiagnosticsExport, APageThatDoesNotAnswerGivesNullAfterThreeSeconds) {
  page_answers(EvalReply::silent());
  auto outcome = sim->invoke(windows::kMainWindow, "export_diagnostics");
  // Waits until the snapshot's timer is registered before moving virtual time.
  ASSERT_TRUE(clock.wait_for_timers(1));
  sim->advance(std::chrono::milliseconds(2999));
  // A predicate that is never true just pumps for 50 ms, so work due by 2999 ms can run; no save
  // dialog may appear yet.
  sim->pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(sim->open_save_dialogs().empty());
  // The last millisecond reaches 3000 ms, the snapshot gives up, and the export goes on with page
  // null.
  sim->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_for_save_dialogs(1));
  sim->answer_save_dialog(0, dir / "out" / "d.json");
  ASSERT_TRUE(settled(outcome));
  auto document = json::parse_value(test::read_text(dir / "out" / "d.json"));
  ASSERT_TRUE(document);
  EXPECT_TRUE((*document)["page"].is_null());
  EXPECT_EQ((*document)["connection"]["phase"], "timeout");
}

}  // namespace
}  // namespace tolvenmark::services
