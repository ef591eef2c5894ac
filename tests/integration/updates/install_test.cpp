#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "tests/integration/updates/harness.h"
#include "tests/support/eventually.h"
#include "tests/unit/src/updates/tree_package.h"

namespace tolvenmark::updates::testing {
namespace {

using shell::DialogAnswer;

class UpdateInstall : public UpdateHarness {
 protected:
  void TearDown() override {
    if (app) app->pump_until([] { return false; }, std::chrono::milliseconds(50));
    app.reset();
    for (const auto& at : mounts) (void)std::system(("umount -l '" + at.string() + "'").c_str());
    UpdateHarness::TearDown();
  }

  // A tmpfs at `at` (made if missing) until the test ends; false where none can be mounted (not root).
  bool mount_tmpfs(const std::filesystem::path& at, const std::string& options) {
    std::filesystem::create_directories(at);
    const auto command = "mount -t tmpfs -o " + options + " tmpfs '" + at.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    mounts.push_back(at);
    return true;
  }
  std::vector<std::filesystem::path> mounts;

  // An installer that writes down its arguments, so the test sees that it ran and how.
  std::string installer_script() const {
    const auto out = (root / "arguments.txt").string();
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".part'\nmv '" + out + ".part' '" + out + "'\n";
  }

  bool installer_ran() {
    return test::eventually([&] { return std::filesystem::exists(root / "arguments.txt"); });
  }

  // Confirms the open install dialog and waits for the install to fail back to Downloaded with its
  // notice: what the install wrote to standard error.
  std::string confirm_failing_install() {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(app->answer_dialog(0, DialogAnswer::first));
    EXPECT_TRUE(line_becomes("安装失败，可以重试安装"));
    EXPECT_TRUE(dialogs_become(1));
    return ::testing::internal::GetCapturedStderr();
  }

  // What the end of the setup does after a failed install: the notice, then the start-up check.
  void start_as_after_a_failed_install() {
    report_previous_install(*app);
    check_updates_at_startup(*app);
  }

  void open_confirmation() {
    confirm_install(*app);
    ASSERT_TRUE(dialogs_become(1));
  }

  // A client with a verified package confirms the install: the installer starts and the client ends.
  void hand_over_to_the_installer() {
    start();
    reach_downloaded(installer_script());
    open_confirmation();
    ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
    ASSERT_TRUE(app->pump_until([&] { return app->exit_code().has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(installer_ran()) << "the installer never wrote down its arguments";
  }

  // Shipped maps with a valid manifest, and a per-user store below a regular file, so that the
  // preserved copy cannot be written.
  void make_map_store_unwritable() {
    const std::string content = "glb bytes";
    const auto digest = crypto::sha256_hex(content);
    const auto objects = root / "resources" / "map-assets" / "objects";
    std::filesystem::create_directories(objects);
    std::ofstream(objects / (digest + ".glb"), std::ios::binary) << content;
    std::ofstream(root / "resources" / "map-assets" / "manifest.json")
        << R"({"schemaVersion":1,"origin":")" << kAssetOrigin << R"(","entries":[{"path":"/maps/ascent/)" << digest
        << R"(/ascent.glb","sha256":")" << digest << R"(","byteLength":)" << content.size() << "}]}";
    local_data_dir = root / "a-file";
    std::ofstream(local_data_dir) << "not a directory";
  }
};

TEST_F(UpdateInstall, LaterOrClosingReturnsToDownloadedAndTheDialogOpensAgain) {
  start();
  reach_downloaded(installer_script());
  for (auto answer : {DialogAnswer::second, DialogAnswer::closed}) {
    open_confirmation();
    const auto dialog = app->open_dialogs().at(0).dialog;
    EXPECT_EQ(dialog.title, "安装 Tolvenmark 更新");
    EXPECT_EQ(dialog.message, "更新至 0.0.4 将关闭并重新启动客户端，当前训练会结束。是否现在安装？");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"安装并重启", "稍后"}));
    EXPECT_EQ(status(), UpdateStatus::Confirming);
    EXPECT_EQ(title(), "客户端更新 · 可安装");
    EXPECT_EQ(commands(), (std::vector<bool>{false, false, false}));
    confirm_install(*app);  // already open: nothing more
    app->pump();
    EXPECT_EQ(app->open_dialogs().size(), 1u);

    ASSERT_TRUE(app->answer_dialog(0, answer));
    EXPECT_EQ(status(), UpdateStatus::Downloaded);
    EXPECT_EQ(commands(), (std::vector<bool>{false, false, true}));
  }
  EXPECT_FALSE(std::filesystem::exists(root / "arguments.txt"));
  std::size_t package_requests = 0;
  for (const auto& r : server->requests()) package_requests += r.target == kReleasePath;
  EXPECT_EQ(package_requests, 1u);  // no second download
}

TEST_F(UpdateInstall, AConfirmedInstallStartsTheInstallerAndEndsWithExitCode0) {
  start();
  const auto script = installer_script();
  reach_downloaded(script);
  open_confirmation();
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  ASSERT_TRUE(app->pump_until([&] { return app->exit_code().has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(app->exit_code(), 0);
  ASSERT_TRUE(installer_ran()) << "the installer never wrote down its arguments";
  EXPECT_TRUE(test::read_text(root / "arguments.txt")
                  .starts_with("--update\n--client-pid=" + std::to_string(::getpid()) + "\n"));
}

TEST_F(UpdateInstall, MapsThatCannotBePreservedStopTheInstallAndKeepThePackage) {
  make_map_store_unwritable();
  start();
  reach_downloaded(installer_script());
  open_confirmation();
  const auto err = confirm_failing_install();
  EXPECT_TRUE(err.starts_with("安装前保留地图失败：")) << err;

  const auto notice = app->open_dialogs().at(0).dialog;
  EXPECT_EQ(notice.title, "Tolvenmark 客户端更新");
  EXPECT_EQ(notice.message, "暂时无法保存已有地图。请检查可用磁盘空间和写入权限，再重试安装更新。");
  EXPECT_EQ(notice.buttons, std::vector<std::string>{"知道了"});
  EXPECT_EQ(status(), UpdateStatus::Downloaded);
  EXPECT_EQ(commands(), (std::vector<bool>{false, false, true}));
  EXPECT_FALSE(app->exit_code());
  EXPECT_FALSE(std::filesystem::exists(root / "arguments.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(root / "installers"));

  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  open_confirmation();  // the package is still there: the install can be tried again
  EXPECT_EQ(status(), UpdateStatus::Confirming);
}

TEST_F(UpdateInstall, AnInstallerThatCannotStartPutsThePackageBack) {
  start();
  reach_downloaded("not an executable");
  // A file where the installer's directory belongs: the installer cannot be written, so not started.
  std::filesystem::remove_all(root / "installers");
  std::ofstream(root / "installers") << "not a directory";
  open_confirmation();
  const auto err = confirm_failing_install();
  EXPECT_TRUE(err.starts_with("壳更新安装失败：")) << err;
  EXPECT_EQ(app->open_dialogs().at(0).dialog.message,
            "客户端更新安装失败。请检查安装目录是否可写，稍后通过菜单重试安装。");
  EXPECT_EQ(status(), UpdateStatus::Downloaded);
  EXPECT_FALSE(app->exit_code());
  std::lock_guard lock(state().mutex);
  ASSERT_TRUE(state().fields.package);
  EXPECT_EQ(state().fields.package->size(), std::string("not an executable").size());
}

TEST_F(UpdateInstall, AnInstallationThatCannotBeWrittenIsRefusedBeforeTheClientEndsAndCanBeInstalledLater) {
  // A file where the installation's bin directory belongs: not even the superuser can install there.
  install_prefix = root / "prefix";
  std::filesystem::create_directories(install_prefix);
  std::ofstream(install_prefix / "bin") << "not a directory";
  start();
  reach_downloaded(installer_script());
  open_confirmation();
  const auto err = confirm_failing_install();
  EXPECT_TRUE(err.starts_with("壳更新安装失败：version 0.0.4: the installation cannot be replaced: ")) << err;
  EXPECT_EQ(app->open_dialogs().at(0).dialog.message,
            "客户端更新安装失败。请检查安装目录是否可写，稍后通过菜单重试安装。");
  EXPECT_FALSE(app->exit_code()) << "the client ended although its installation cannot be replaced";
  EXPECT_FALSE(std::filesystem::exists(root / "arguments.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(root / "installers"));
  EXPECT_EQ(commands(), (std::vector<bool>{false, false, true}));

  // Once the installation can be written, the kept package installs without a new download.
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  std::filesystem::remove(install_prefix / "bin");
  open_confirmation();
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  ASSERT_TRUE(app->pump_until([&] { return app->exit_code().has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(app->exit_code(), 0);
  ASSERT_TRUE(installer_ran()) << "the installer never wrote down its arguments";
  EXPECT_TRUE(
      test::read_text(root / "arguments.txt").starts_with("--prefix=" + install_prefix.string() + "\n--update\n"));
  std::size_t package_requests = 0;
  for (const auto& r : server->requests()) package_requests += r.target == kReleasePath;
  EXPECT_EQ(package_requests, 1u);
}

TEST_F(UpdateInstall, AStartAfterAnInstallerGaveUpTellsTheUserAndClearsWhatTheInstallerLeft) {
  std::filesystem::create_directories(root / "installers" / "tolvenmark-update-left");
  std::ofstream(root / "installers" / "tolvenmark-update-left" / "installer") << "#!/bin/sh\n";
  std::ofstream(root / "installers" / "install-failed") << "the installer was interrupted\n";
  start();
  ::testing::internal::CaptureStderr();
  report_previous_install(*app);
  ASSERT_TRUE(dialogs_become(1));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "壳更新安装失败：the installer was interrupted\n");
  const auto notice = app->open_dialogs().at(0).dialog;
  EXPECT_EQ(notice.title, "Tolvenmark 客户端更新");
  EXPECT_EQ(notice.message, "客户端更新安装失败。请检查安装目录是否可写，稍后通过菜单重试安装。");
  EXPECT_TRUE(std::filesystem::is_empty(root / "installers"));

  // Told once: the next start is quiet.
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  report_previous_install(*app);
  app->pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(app->open_dialogs().empty());
}

// The client has ended for the installer, and the installer did not switch the installation (it
// was killed, or gave up): the next start tells the user and offers the kept package, verified
// again, for "安装更新并重启" without a new download.
TEST_F(UpdateInstall, AFailedInstallAfterTheHandOverIsRetriedFromTheMenuWithoutANewDownload) {
  ASSERT_NO_FATAL_FAILURE(hand_over_to_the_installer());
  std::filesystem::remove(root / "arguments.txt");
  app.reset();

  // The old client, started again.
  start();
  ::testing::internal::CaptureStderr();
  start_as_after_a_failed_install();
  ASSERT_TRUE(dialogs_become(1));
  ASSERT_TRUE(line_becomes("安装失败，可以重试安装"));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "壳更新安装失败：the installer was interrupted\n");
  EXPECT_EQ(app->open_dialogs().at(0).dialog.message, "客户端更新安装失败。请检查安装目录是否可写，稍后通过菜单重试安装。");
  EXPECT_EQ(status(), UpdateStatus::Downloaded);
  EXPECT_EQ(commands(), (std::vector<bool>{false, false, true}));

  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  open_confirmation();
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  ASSERT_TRUE(app->pump_until([&] { return app->exit_code().has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(app->exit_code(), 0);
  ASSERT_TRUE(installer_ran()) << "the installer never wrote down its arguments";
  std::size_t package_requests = 0;
  for (const auto& r : server->requests()) package_requests += r.target == kReleasePath;
  EXPECT_EQ(package_requests, 1u);
}

// A kept package that no longer verifies is dropped, and the start checks for updates as usual.
TEST_F(UpdateInstall, AKeptPackageThatDoesNotVerifyIsDroppedForTheUsualCheck) {
  ASSERT_NO_FATAL_FAILURE(hand_over_to_the_installer());
  app.reset();
  for (const auto& entry : std::filesystem::directory_iterator(root / "installers")) {
    if (entry.is_directory()) std::ofstream(entry.path() / "installer", std::ios::app) << "tampered";
  }

  start();
  ::testing::internal::CaptureStderr();
  start_as_after_a_failed_install();
  ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("保留的更新包不可用：the package signature does not verify"), std::string::npos) << err;
  for (const auto& entry : std::filesystem::directory_iterator(root / "installers")) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

// A package kept from a failed install spares only the download of the release the feed offers:
// one the client has overtaken since, or one the feed no longer offers, goes at the next start.
TEST_F(UpdateInstall, AKeptPackageThatIsNotTheOfferedNewerReleaseIsDropped) {
  struct Case {
    const char* name;
    std::string running;
    std::string offered;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the client runs a newer release", "0.0.5", "0.0.4", "当前已是最新版本 0.0.5。"},
      {"the feed offers a newer release", "0.0.3", "0.0.5", "新版本 0.0.5 可下载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running_version = "0.0.3";
    ASSERT_NO_FATAL_FAILURE(hand_over_to_the_installer());  // 0.0.4 kept, its install failed
    std::filesystem::remove(root / "arguments.txt");
    app.reset();

    running_version = c.running;
    publish_release("#!/bin/sh\n", c.offered);
    start();
    ::testing::internal::CaptureStderr();
    start_as_after_a_failed_install();
    ASSERT_TRUE(line_becomes(c.line));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_NE(status(), UpdateStatus::Downloaded);
    {
      std::lock_guard lock(state().mutex);
      EXPECT_FALSE(state().fields.package);
    }
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& entry : std::filesystem::directory_iterator(root / "installers")) {
        if (entry.is_directory()) return false;
      }
      return true;
    })) << "the kept package stayed";
    app->pump_until([] { return false; }, std::chrono::milliseconds(50));
    app.reset();
    std::filesystem::remove_all(root / "installers");
    std::filesystem::create_directories(root / "installers");
  }
}

// The installer is a shell script started through the shell, as a package installed by hand: a
// cache on a file system mounted noexec still updates.
TEST_F(UpdateInstall, AnInstallerInACacheMountedNoexecStarts) {
  if (!mount_tmpfs(root / "installers", "size=8m,noexec")) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  ASSERT_NO_FATAL_FAILURE(hand_over_to_the_installer());
  EXPECT_EQ(app->exit_code(), 0);
}

// The check before the hand-over asks for the room the install needs: on a disk with room for what
// the installer writes but not for the whole unpacked package (its maps are linked from the running
// release), the update goes ahead.
TEST_F(UpdateInstall, ADiskWithRoomForTheInstallButNotForTheUnpackedPackageUpdates) {
  const auto disk = root / "disk";
  if (!mount_tmpfs(disk, "size=24m")) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  // The running release holds a map of 16 MB; the package ships the same map and a new client.
  const std::string map = test::pattern_bytes(0, 16'000'000);
  const std::filesystem::path maps = "share/tolvenmark/map-assets/objects";
  const auto name = crypto::sha256_hex(map) + ".glb";
  install_prefix = disk / "prefix";
  const auto running = install_prefix / "lib/tolvenmark/releases/0.0.3-AbC123";
  std::filesystem::create_directories(running / maps);
  std::filesystem::create_directories(running / "bin");
  std::ofstream(running / maps / name, std::ios::binary) << map;
  std::filesystem::create_directory_symlink("releases/0.0.3-AbC123", install_prefix / "lib/tolvenmark/current");
  const auto tree = root / "tree";
  std::filesystem::create_directories(tree / maps);
  std::filesystem::create_directories(tree / "bin");
  std::ofstream(tree / maps / name, std::ios::binary) << map;
  std::ofstream(tree / "bin" / "tolvenmark") << "client 0.0.4";
  const auto package = tree_package(installer_script() + "exit 0\n", tree, root / "tree.tar.gz");
  ASSERT_FALSE(package.empty());

  start();
  reach_downloaded(package);
  open_confirmation();
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  ASSERT_TRUE(app->pump_until([&] { return app->exit_code().has_value() || app->open_dialogs().size() == 1; },
                              std::chrono::seconds(20)));
  EXPECT_EQ(app->exit_code(), 0) << "the update was refused for want of room it does not need";
  ASSERT_TRUE(installer_ran()) << "the installer never wrote down its arguments";
}

}  // namespace
}  // namespace tolvenmark::updates::testing
