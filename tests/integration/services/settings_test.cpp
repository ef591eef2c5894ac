// save_settings_export through the page command road: the caller check, the dialog, the saved
// file and the one-dialog-at-a-time rule.
#include "src/settings_export/settings_export.h"

#include "platform/runtime/runtime.h"
#include "src/windows/window_labels.h"
#include "tests/integration/services/harness.h"

namespace tolvenmark::services {
namespace {

using testing::answer_of;

// The smallest accepted document. Its keys are not in sorted order, so the saved file shows that
// the document is reformatted and not copied byte for byte.
const std::string kMinimal = R"({"settings":{},"schemaVersion":1,"format":"tolvenmark-settings"})";

// Wraps a document as the command's argument object, with the document escaped into a JSON string
// under "content".
std::string content_args(std::string_view document) {
  return "{\"content\":" + shell::json_string(document) + "}";
}

class SettingsCommand : public testing::ServicesTest {};

TEST_F(SettingsCommand, SavesTheReformattedDocumentWhereTheUserChooses) {
  // sim->invoke returns with the call still pending, so the test can inspect and answer the
  // dialog; settled then waits for the answer.
  auto outcome = sim->invoke(windows::kMainWindow, "save_settings_export", content_args(kMinimal));
  ASSERT_TRUE(wait_for_save_dialogs(1));
  const auto shown = sim->open_save_dialogs()[0].dialog;
  EXPECT_EQ(shown.title, "导出 Tolvenmark 设置");
  EXPECT_EQ(shown.default_name, "Tolvenmark-settings.json");
  ASSERT_TRUE(shown.owner);
  EXPECT_EQ(shown.owner->label, windows::kMainWindow);
  sim->answer_save_dialog(0, dir / "out" / "Tolvenmark-settings.json");
  ASSERT_TRUE(settled(outcome));
  EXPECT_EQ(answer_of(*outcome), "resolved true");
  // The saved text has its keys sorted, a two-space indent and no trailing newline: format,
  // schemaVersion, settings, although kMinimal lists settings first.
  EXPECT_EQ(test::read_text(dir / "out" / "Tolvenmark-settings.json"),
            "{\n  \"format\": \"tolvenmark-settings\",\n  \"schemaVersion\": 1,\n  \"settings\": {}\n}");
}

TEST_F(SettingsCommand, AnswersWithoutADialogWhenTheCallIsRefused) {
  struct Case {
    std::string_view window;
    std::string args;
    std::string expected;
  };
  // The cases are an unknown format, the right format with unacceptable settings content (an
  // "Audio" object), and a missing argument. The last one is rejected in the bridge's argument
  // wording, before the command's own checks run.
  const std::vector<Case> cases = {
      {windows::kMainWindow, content_args(R"({"format":"x"})"), "rejected \"设置文件格式无效\""},
      {windows::kMainWindow,
       content_args(R"({"format":"tolvenmark-settings","schemaVersion":1,"settings":{"Audio":{}}})"),
       "rejected \"设置文件内容无效\""},
      {windows::kMainWindow, "{}",
       "rejected " + shell::json_string("command save_settings_export: argument content is missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto outcome = invoke(c.window, "save_settings_export", c.args);
    EXPECT_EQ(answer_of(*outcome), c.expected);
    // Checked after each case: a refused call must not have opened a dialog.
    EXPECT_TRUE(sim->open_save_dialogs().empty());
  }
}

TEST_F(SettingsCommand, OneDialogAtATimeAndCancellingIsNoRejection) {
  // This call holds the one-dialog flag while its dialog is open.
  auto first = sim->invoke(windows::kMainWindow, "save_settings_export", content_args(kMinimal));
  ASSERT_TRUE(wait_for_save_dialogs(1));
  auto second = invoke(windows::kMainWindow, "save_settings_export", content_args(kMinimal));
  // Refused at once, while the first dialog is still waiting.
  EXPECT_EQ(answer_of(*second), "rejected \"设置保存窗口已打开\"");
  // A refused document does not take the flag, and is told its own fault.
  auto refused = invoke(windows::kMainWindow, "save_settings_export", content_args("{}"));
  EXPECT_EQ(answer_of(*refused), "rejected \"设置文件格式无效\"");
  // Still only the first dialog: neither refused call opened one.
  EXPECT_EQ(sim->open_save_dialogs().size(), 1u);

  sim->answer_save_dialog(0, shell::SaveCancelled{});
  ASSERT_TRUE(settled(first));
  // A cancel resolves false, with nothing written to out.
  EXPECT_EQ(answer_of(*first), "resolved false");
  EXPECT_TRUE(test::names_in(dir / "out").empty());

  // Once the first call has settled, the flag is free again and a new dialog opens.
  auto third = sim->invoke(windows::kMainWindow, "save_settings_export", content_args(kMinimal));
  ASSERT_TRUE(wait_for_save_dialogs(1));
  sim->answer_save_dialog(0, dir / "out" / "settings.txt");
  ASSERT_TRUE(settled(third));
  // The file saver's refusal of a non-JSON name reaches the page as this command's rejection.
  EXPECT_EQ(answer_of(*third), "rejected \"请保存为 JSON 文件\"");
}

}  // namespace
}  // namespace tolvenmark::services
