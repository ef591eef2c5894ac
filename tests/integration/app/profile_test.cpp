// The temporary profile: requested from the menu, prepared by the next start, gone at the one after.
#include "src/recovery/profile.h"
#include "src/windows/window_labels.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::testing {
namespace {

// Drives the temporary-profile flow through the app harness. The menu entry opens a confirmation
// over the main window. Confirming writes a marker file holding "1" and requests one restart. The
// next start consumes the marker, creates a "startup-" directory under data/support-profiles and
// gives it to every window of that run. The start after that finds no marker and goes back to the
// ordinary data directory, while the created directory stays on disk.
constexpr std::string_view kConfirmation = "Tolvenmark · 用临时设置重启";

class TemporaryProfile : public AppTest {
 protected:
  // Whether this path exists at start decides whether that start is temporary, so tests check both
  // its contents and its absence.
  std::filesystem::path marker() const { return dir / "data" / "support-next-launch-fresh"; }

  // Lists whatever sits in support-profiles. Because the error_code overload is used, a missing
  // directory gives an empty list instead of throwing, so a start that made no directory counts
  // zero.
  std::vector<std::filesystem::path> profile_dirs() const {
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "data" / "support-profiles", ignored)) {
      found.push_back(entry.path());
    }
    return found;
  }

  // at(0) throws if no profile-selected event was recorded, so a missing event fails the test
  // instead of reading past the end.
  std::string profile_selected() const { return events_named("profile-selected").at(0).details; }

  // Activating the menu only queues the dialog; pump runs the loop so the confirmation exists
  // before answer looks it up by title.
  void confirm_fresh_profile(shell::DialogAnswer with) {
    app->activate_menu("fresh-profile");
    app->pump();
    answer(kConfirmation, with);
  }
};

TEST_F(TemporaryProfile, TheConfirmationAsksWithItsOwnTitleAndButtonsOverTheMainWindow) {
  start();
  app->activate_menu("fresh-profile");
  app->pump();
  auto shown = dialogs_titled(kConfirmation);
  ASSERT_EQ(shown.size(), 1u);
  const auto& dialog = shown[0].dialog;
  EXPECT_EQ(dialog.message,
            "将重新启动客户端，用一份空白的网页设置检查启动问题。\n\n本次不会显示原有灵敏度、训练记录和个人点位，但不会删除它们；"
            "本地地图仍保留。测试结束后退出，再从普通快捷方式启动，即可恢复原设置。");
  // size() counts UTF-8 bytes, so this pins the exact text, including both newlines.
  EXPECT_EQ(dialog.message.size(), 275u);
  // Order matters: the confirm button is first, which is why confirm_fresh_profile(first) confirms
  // and second cancels.
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"开始检查", "取消"}));
  ASSERT_TRUE(dialog.parent);
  EXPECT_EQ(dialog.parent->label, windows::kMainWindow);
}

TEST_F(TemporaryProfile, LastsExactlyOneStartAndLeavesTheOrdinaryProfileAlone) {
  start();
  EXPECT_EQ(profile_selected(), R"({"preparationFailed":false,"temporary":false})");
  confirm_fresh_profile(shell::DialogAnswer::first);
  EXPECT_EQ(file_text(marker()), "1");
  EXPECT_EQ(count_events("fresh-profile-requested"), 1u);
  EXPECT_EQ(app->restarts(), 1);

  start_again();
  // Index 1, right after startup, shows the profile is chosen before any window event, as in an
  // ordinary start.
  EXPECT_EQ(event_names()[1], "native profile-selected");
  EXPECT_EQ(profile_selected(), R"({"preparationFailed":false,"temporary":true})");
  EXPECT_FALSE(std::filesystem::exists(marker()));
  auto made = profile_dirs();
  ASSERT_EQ(made.size(), 1u);
  const auto name = made[0].filename().string();
  EXPECT_TRUE(name.starts_with("startup-")) << name;
  // Fourteen is the eight characters of "startup-" plus six more, whose content is not pinned.
  EXPECT_EQ(name.size(), 14u);
  EXPECT_EQ(main_window()->data_directory, made[0]);
  // The library page shares the run's profile.
  app->activate_menu("map-library");
  app->pump();
  ASSERT_TRUE(app->window(windows::kLibraryWindow));
  EXPECT_EQ(app->window(windows::kLibraryWindow)->data_directory, made[0]);

  start_again();
  EXPECT_EQ(profile_selected(), R"({"preparationFailed":false,"temporary":false})");
  // An unset data_directory means the ordinary profile. The previous run's directory is not
  // deleted, so the count stays at one.
  EXPECT_FALSE(main_window()->data_directory);
  EXPECT_EQ(profile_dirs().size(), 1u);
}

TEST_F(TemporaryProfile, CancellingWritesAndRecordsNothing) {
  start();
  confirm_fresh_profile(shell::DialogAnswer::second);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(count_events("fresh-profile-requested"), 0u);
  EXPECT_EQ(app->restarts(), 0);
}

TEST_F(TemporaryProfile, AMarkerThatCannotBeWrittenIsShownAndDoesNotRestart) {
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directory(marker());  // a directory where the file goes
  // The nested entry makes the directory non-empty, so the marker path can be neither written as a
  // file nor simply removed.
  std::filesystem::create_directory(marker() / "keep");
  start();
  app->pump();
  // The start found the marker but could not consume it.
  EXPECT_EQ(profile_selected(), R"({"preparationFailed":true,"temporary":false})");
  auto notices = dialogs_titled("Tolvenmark");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].dialog.message, "临时设置目录无法创建，本次仍使用原设置。请导出诊断信息。");
  EXPECT_FALSE(notices[0].dialog.parent);
  EXPECT_FALSE(main_window()->data_directory);
  // The directory was still created before the marker turned out to be unusable, leaving one
  // unused directory.
  EXPECT_EQ(profile_dirs().size(), 1u);

  confirm_fresh_profile(shell::DialogAnswer::first);
  // With the marker path blocked, confirming cannot write "1": nothing is recorded, there is no
  // restart, and a separate notice appears instead.
  EXPECT_EQ(app->restarts(), 0);
  EXPECT_EQ(count_events("fresh-profile-requested"), 0u);
  bool shown = false;
  // All same-titled dialogs are scanned, since the start notice is still listed too.
  for (const auto& notice : dialogs_titled("Tolvenmark")) shown |= notice.dialog.message == "无法准备临时设置，请导出诊断信息。";
  EXPECT_TRUE(shown);

  // Every start makes one more unused directory until the marker can be removed.
  start_again();
  EXPECT_EQ(profile_dirs().size(), 2u);
  EXPECT_EQ(profile_selected(), R"({"preparationFailed":true,"temporary":false})");
}

}  // namespace
}  // namespace tolvenmark::testing
