/*
 * Tests the client-update menu against a server whose replies are scripted per path: the submenu's
 * first items, silent and interactive checks, the line, dialog and stderr text for each feed
 * reply, choosing the package key for this machine, refusing package URLs outside the release's
 * directory, cutting long notes, Later and a failed recheck, a check during a download, and
 * publishing after the loop has ended. Each test runs on the fixture below, which finishes the
 * harness setup and then calls start(). Results are read from the menu, the open dialogs, captured
 * stderr and the shared State, whose fields are read under its mutex.
 */
#include <gtest/gtest.h>

#include "tests/integration/updates/harness.h"

namespace tolvenmark::updates::testing {
namespace {

using shell::DialogAnswer;
using test::Body;
using test::Reply;

class UpdateCheck : public UpdateHarness {
 protected:
  // The harness setup must come before start(), so every test begins already started.
  void SetUp() override {
    UpdateHarness::SetUp();
    start();
  }
};

TEST_F(UpdateCheck, TheSubmenuStartsUncheckedWithOnlyTheCheckEnabled) {
  ASSERT_EQ(bar->submenus().size(), 2u);  // appended after the menus built before it
  const auto& items = bar->submenus().back()->items();
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& i : items) shown.emplace_back(i->id(), i->text());
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"update-status", "当前版本 0.0.3"},
                                                                     {"update-progress", "尚未检查更新"},
                                                                     {"update-check", "检查更新"},
                                                                     {"update-download", "下载更新"},
                                                                     {"update-install", "安装更新并重启"}}));
  for (const auto& i : items) EXPECT_FALSE(i->accelerator());
  EXPECT_EQ(title(), "客户端更新");
  EXPECT_FALSE(item(kStatusItemId)->enabled());
  EXPECT_FALSE(item(kProgressItemId)->enabled());
  EXPECT_EQ(commands(), (std::vector<bool>{true, false, false}));

  // A second build keeps the first State.
  auto* first = &state();
  shell::MenuBar other;
  // Building the menu again on a different bar must reuse the existing State; the test compares
  // addresses, not contents.
  ASSERT_TRUE(build_update_menu(*app, other, settings()));
  EXPECT_EQ(&state(), first);
}

TEST_F(UpdateCheck, TheSilentCheckShowsAFoundReleaseInTheMenuOnly) {
  publish_release("installer");
  check_updates_at_startup(*app);
  // On the main thread the first publish is carried out at once: every command is off meanwhile.
  EXPECT_EQ(line(), "正在检查更新…");
  EXPECT_EQ(commands(), (std::vector<bool>{false, false, false}));

  ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
  EXPECT_EQ(title(), "客户端更新 · 有新版");
  EXPECT_EQ(commands(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(status(), UpdateStatus::Available);
  // The predicate never holds, so the loop is pumped for the full 100 ms, giving a silent check
  // time to open any dialog it would wrongly show.
  app->pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(app->open_dialogs().empty());
  EXPECT_EQ(item(kStatusItemId)->text(), "当前版本 0.0.3");
}

TEST_F(UpdateCheck, EachOutcomeEndsIdleWithItsLineAndDialog) {
  const std::string hint = "\n\n可稍后通过「客户端更新」菜单重试，训练器可以继续使用。";
  struct Case {
    const char* name;
    Reply feed;
    std::string line;
    std::string dialog;
    std::string stderr_kind;  // empty: no failure line
  };
  // 204 and a feed naming the running version both count as up to date, 404 and 500 both give
  // SourceUnavailable, and a feed with only Windows keys gives PlatformUnavailable.
  const std::vector<Case> cases = {
      {"204", Reply::with_status(204), "当前已是最新版本 0.0.3。", "当前已是最新版本 0.0.3。", ""},
      {"the running version", Reply::ok(Body::text(manifest("0.0.3", "https://x/a", "s"))), "当前已是最新版本 0.0.3。",
       "当前已是最新版本 0.0.3。", ""},
      {"404", Reply::with_status(404), "更新源暂不可用，可重试",
       "更新源暂不可用，可能尚未发布更新清单或服务正在维护。" + hint, "（SourceUnavailable）"},
      {"500", Reply::with_status(500), "更新源暂不可用，可重试",
       "更新源暂不可用，可能尚未发布更新清单或服务正在维护。" + hint, "（SourceUnavailable）"},
      {"only Windows entries",
       Reply::ok(Body::text(
           R"({"version":"0.0.4","platforms":{"windows-x86_64-nsis":{"url":"https://x/a.exe","signature":"s"},)"
           R"("windows-x86_64":{"url":"https://x/b.exe","signature":"s"}}})")),
       "当前平台暂无更新包", "更新源尚未提供适用于当前操作系统和架构的安装包。" + hint, "（PlatformUnavailable）"},
      {"not JSON", Reply::ok(Body::text("<html></html>")), "更新清单无效，可重试",
       "更新服务返回的清单格式无效，暂时无法确定最新版本。" + hint, "（InvalidManifest）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->script(std::string(kFeedPath), {c.feed});
    ::testing::internal::CaptureStderr();
    start_update_check(*app, true);
    ASSERT_TRUE(dialogs_become(1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line(), c.line);
    EXPECT_EQ(status(), UpdateStatus::Idle);
    EXPECT_EQ(commands(), (std::vector<bool>{true, false, false}));
    const auto dialog = app->open_dialogs().at(0).dialog;
    EXPECT_EQ(dialog.title, "Tolvenmark 客户端更新");
    EXPECT_EQ(dialog.message, c.dialog);
    EXPECT_EQ(dialog.buttons, std::vector<std::string>{"知道了"});
    // An empty kind means the outcome is not a failure and nothing may reach stderr; otherwise the
    // line is the prefix, the status line and the kind.
    if (c.stderr_kind.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, "壳更新检查：" + c.line + c.stderr_kind + "\n");
    }
    // Closing the dialog makes the next case's dialogs_become(1) wait for a new dialog instead of
    // counting this one.
    ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  }
}

TEST_F(UpdateCheck, AFeedForSeveralPlatformsOffersThisMachinesLinuxPackage) {
  const std::string base = server->url("/brassel/tolvenmark-desktop/releases/0.0.4/");
  const std::string installer_key = linux_key() + "-" + std::string(kInstallerKind);
  // The feed holds Windows keys, another architecture's key, this machine's generic key and its
  // installer-kind key, so only the last two can match here.
  const std::string feed = R"({"version":"0.0.4","platforms":{)"
                           R"("windows-x86_64-nsis":{"url":")" + base + R"(setup.exe","signature":"w"},)"
                           R"("windows-x86_64":{"url":")" + base + R"(setup.msi","signature":"w"},)"
                           R"("linux-other-arch":{"url":")" + base + R"(other.sh","signature":"o"},)"
                           "\"" + linux_key() + R"(":{"url":")" + base + R"(generic.sh","signature":"g"},)"
                           "\"" + installer_key + R"(":{"url":")" + base + R"(installer.sh","signature":"i"}}})";
  server->script(std::string(kFeedPath), {Reply::ok(Body::text(feed))});
  start_update_check(*app, false);
  ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
  std::optional<PendingUpdate> pending;
  {
    // The pending release is copied out under the mutex so the checks below run without holding
    // it.
    std::lock_guard lock(state().mutex);
    pending = state().fields.pending;
  }
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->url, base + "installer.sh");
  EXPECT_EQ(pending->signature, "i");

  // The kind-specific key comes before the generic one, for example aarch64 with stgz gives
  // linux-aarch64-stgz then linux-aarch64; that order is why installer.sh wins over generic.sh
  // above.
  EXPECT_EQ(platform_keys("aarch64", "stgz"), (std::vector<std::string>{"linux-aarch64-stgz", "linux-aarch64"}));
  EXPECT_EQ(default_update_settings(*app).updater.platform_keys, platform_keys(build_architecture(), kInstallerKind));
}

TEST_F(UpdateCheck, APackageOutsideThisReleasesDirectoryIsRefused) {
  // The three URLs are rejected for a different version's directory, for the right path with a
  // query string, and for another host.
  const std::vector<std::string> urls = {
      server->url("/brassel/tolvenmark-desktop/releases/0.0.5/a.exe"),
      server->url(std::string(kReleasePath) + "?x=1"),
      "https://other.example.com/brassel/tolvenmark-desktop/releases/0.0.4/a.exe",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    server->script(std::string(kFeedPath), {Reply::ok(Body::text(manifest("0.0.4", url, "s")))});
    ::testing::internal::CaptureStderr();
    start_update_check(*app, false);
    ASSERT_TRUE(line_becomes("检查更新失败，可重试"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "壳更新检查：检查更新失败，可重试（Other(\"更新包地址不属于本产品发布目录\")）\n");
    EXPECT_EQ(status(), UpdateStatus::Idle);
    // The guard lives for one pass of the loop, so it is released before the next
    // start_update_check.
    std::lock_guard lock(state().mutex);
    EXPECT_FALSE(state().fields.pending);
  }
}

TEST_F(UpdateCheck, TheNewVersionDialogShowsTheFirst2000CharactersAndOffersTheDownload) {
  std::string notes;
  for (int i = 0; i < 5000; ++i) notes += "更";
  const std::string package = "the installer";
  server->script(std::string(kFeedPath),
                 {Reply::ok(Body::text(manifest("0.0.4", server->url(kReleasePath),
                                                release_signature(package),
                                                "\"notes\":\"" + notes + "\",")))});
  server->script(std::string(kReleasePath), {Reply::ok(Body::text(package))});
  start_update_check(*app, true);
  ASSERT_TRUE(dialogs_become(1));
  const auto dialog = app->open_dialogs().at(0).dialog;
  // Each note character is three bytes in UTF-8, so the first 2000 characters are the first 6000
  // bytes that substr counts.
  EXPECT_EQ(dialog.message, "发现新版本 0.0.4\n\n" + notes.substr(0, 2000 * 3));
  EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"下载更新", "稍后"}));
  {
    std::lock_guard lock(state().mutex);
    ASSERT_TRUE(state().fields.pending);
    EXPECT_EQ(state().fields.pending->download_timeout, std::chrono::seconds(600));
  }

  // The first button starts the download; the package served at kReleasePath matches
  // release_signature(package), so it is verified and becomes installable.
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::first));
  ASSERT_TRUE(line_becomes("0.0.4 已下载并验证，可安装重启"));
  EXPECT_EQ(status(), UpdateStatus::Downloaded);
}

TEST_F(UpdateCheck, LaterKeepsTheReleaseAndAFailedRecheckDropsIt) {
  publish_release("installer");
  start_update_check(*app, true);
  ASSERT_TRUE(dialogs_become(1));
  // The second button keeps the found release, so the status stays Available.
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::second));
  EXPECT_EQ(status(), UpdateStatus::Available);
  EXPECT_EQ(commands(), (std::vector<bool>{true, true, false}));

  // A failed recheck clears the pending release, so only the first of the three command flags
  // stays on.
  server->script(std::string(kFeedPath), {Reply::with_status(503)});
  ::testing::internal::CaptureStderr();
  start_update_check(*app, false);
  ASSERT_TRUE(line_becomes("更新源暂不可用，可重试"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(commands(), (std::vector<bool>{true, false, false}));
  std::lock_guard lock(state().mutex);
  EXPECT_FALSE(state().fields.pending);
}

TEST_F(UpdateCheck, ACheckDuringADownloadDoesNothing) {
  const std::string package(300'000, 'p');
  publish_release(package);
  // 300,000 bytes sent in 10,000-byte chunks 20 ms apart are 30 chunks, about 600 ms, so the
  // download is still running when the check below starts.
  Reply slow = Reply::ok(Body::text(package));
  slow.chunk_size = 10'000;
  slow.chunk_delay = std::chrono::milliseconds(20);
  server->script(std::string(kReleasePath), {slow});
  start_update_check(*app, false);
  ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
  // Counted after the feed request, so any further feed request made by the second check would
  // show up in the count.
  const auto feed_requests = server->requests().size();

  start_update_download(*app);
  EXPECT_EQ(commands(), (std::vector<bool>{false, false, false}));
  start_update_check(*app, true);
  EXPECT_EQ(status(), UpdateStatus::Downloading);
  ASSERT_TRUE(line_becomes("0.0.4 已下载并验证，可安装重启"));
  EXPECT_EQ(server->requests().size(), feed_requests + 1);  // the package only
  EXPECT_TRUE(app->open_dialogs().empty());
}

TEST_F(UpdateCheck, AMenuThatCannotBeReachedReportsEachFailedChangeAndKeepsTheState) {
  // The app exits and is pumped until its loop ends, so menu changes published afterwards cannot
  // be carried out.
  ASSERT_TRUE(app->exit(0));
  app->pump();
  ASSERT_TRUE(app->loop_ended());
  ::testing::internal::CaptureStderr();
  // Publishing runs on another thread, as a check would, not on the ended main loop.
  std::thread other([&] { publish_update_state(*app, state()); });
  other.join();
  const auto err = ::testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  // Each search starts one byte past the last match, so every failure prefix is counted once; five
  // failed changes are expected, and State keeps its Idle status and first line.
  for (std::size_t at = err.find("更新菜单刷新失败："); at != std::string::npos; at = err.find("更新菜单刷新失败：", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(status(), UpdateStatus::Idle);
  EXPECT_EQ(line(), "尚未检查更新");
}

}  // namespace
}  // namespace tolvenmark::updates::testing
