/*
 * Integration tests of the update download on the simulated shell, built on UpdateHarness. Each
 * test makes the feed offer 0.0.4 and runs a check until the status line offers it. It then starts
 * the download and pumps until the status line reaches an end text. The harness observer records
 * every status-line text, which the tests filter for progress lines or compare with stderr, the
 * menu commands and the package held in the state. One test asks twice and counts the requests for
 * the package.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/integration/updates/harness.h"

namespace tolvenmark::updates::testing {
namespace {

using test::Body;
using test::Framing;
using test::Reply;

class UpdateDownload : public UpdateHarness {
 protected:
  // The harness SetUp must run first: start() builds the menu from settings(), which reads the
  // keys and server that SetUp makes.
  void SetUp() override {
    UpdateHarness::SetUp();
    start();
  }

  // Check, then download with the package served by `reply`.
  void download_with(const std::string& package, Reply reply, std::string_view end_line) {
    publish_release(package);
    // The release path is scripted again with `reply`, after publish_release scripted it with a
    // plain body.
    server->script(std::string(kReleasePath), {std::move(reply)});
    start_update_check(*app, false);
    ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
    {
      // Clearing the recorded lines leaves only what the download shows, so shown.front() in a
      // test is the download's first line.
      std::lock_guard lock(lines_mutex);
      lines.clear();
    }
    start_update_download(*app);
    ASSERT_TRUE(line_becomes(end_line));
  }

  // Keeps only lines with the colon prefix; the opening "正在下载更新…" line has none and is left out.
  std::vector<std::string> progress_lines() {
    std::vector<std::string> out;
    for (const auto& l : shown_lines()) {
      if (l.starts_with("正在下载更新：")) out.push_back(l);
    }
    return out;
  }
};

TEST_F(UpdateDownload, WithASizeEachWholePercentIsShownOnceUpTo100) {
  const std::string package = test::pattern_bytes(0, 1'000'000);
  Reply reply = Reply::ok(Body::text(package));
  // 1,000,000 bytes in 7,000-byte pieces is 142 full pieces and one of 6,000. The first piece
  // brings 0.7 %, so the line stays at 0 % until the second piece reaches 1.4 %.
  reply.chunk_size = 7'000;  // about 0.7 % a piece: some pieces change nothing
  download_with(package, reply, "0.0.4 已下载并验证，可安装重启");

  const auto shown = shown_lines();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), "正在下载更新…");
  EXPECT_EQ(shown.back(), "0.0.4 已下载并验证，可安装重启");
  const auto progress = progress_lines();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "正在下载更新：100%");
  // A set as large as the list means no line repeats, and the percentages 0 to 100 allow at most
  // 101 lines.
  EXPECT_EQ(std::set<std::string>(progress.begin(), progress.end()).size(), progress.size());  // none twice
  EXPECT_LE(progress.size(), 101u);
  for (const auto& l : progress) EXPECT_TRUE(l.ends_with("%")) << l;

  EXPECT_EQ(title(), "客户端更新 · 可安装");
  // The commands are check, download and install; after the download only install is enabled.
  EXPECT_EQ(commands(), (std::vector<bool>{false, false, true}));
  std::lock_guard lock(state().mutex);
  ASSERT_TRUE(state().fields.package);
  EXPECT_EQ(state().fields.package->size(), package.size());
  EXPECT_EQ(state().fields.progress, 100u);
}

TEST_F(UpdateDownload, WithoutASizeTheLineCountsMegabytes) {
  const std::string package = test::pattern_bytes(0, 2'500'000);
  Reply reply = Reply::ok(Body::text(package));
  reply.framing = Framing::chunked;
  // Pieces apart in time, so that the client mostly reads each one on its own and shows each
  // megabyte it passes. A client held up long enough reads several pieces at once and may pass a
  // megabyte without showing it; what it shows is still whole megabytes, each once, in order.
  reply.chunk_size = 100'000;
  reply.chunk_delay = std::chrono::milliseconds(30);
  download_with(package, reply, "0.0.4 已下载并验证，可安装重启");
  const std::vector<std::string> each{"正在下载更新：0 MB", "正在下载更新：1 MB", "正在下载更新：2 MB"};
  const auto shown = progress_lines();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), each.back()) << "the last line counts the 2.5 MB received";
  // Each search starts after the last match, so a repeated or backward line finds nothing. {0 MB,
  // 2 MB} passes, while {1 MB, 1 MB} fails on the second line.
  auto next = each.begin();
  for (const auto& line : shown) {
    next = std::find(next, each.end(), line);
    ASSERT_NE(next, each.end()) << "out of order, twice or not in whole megabytes: " << line;
    ++next;
  }
}

TEST_F(UpdateDownload, AnyFailureReturnsToAvailableWithoutAPackage) {
  const std::string package = test::pattern_bytes(0, 50'000);
  Reply changed = Reply::ok(Body::text(package));
  // The served body differs at offset 100 from the signed package, so verification fails after a
  // full download.
  changed.wrong_byte_at = 100;
  const std::vector<std::pair<const char*, Reply>> cases = {
      {"404", Reply::with_status(404)},
      {"a signature that does not match", changed},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    download_with(package, reply, "下载或验证失败，请重新下载");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("壳更新下载或验签失败：")) << err;
    EXPECT_EQ(status(), UpdateStatus::Available);
    // After either failure the check and download commands are enabled again and install is not.
    EXPECT_EQ(commands(), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(title(), "客户端更新 · 有新版");
    {
      std::lock_guard lock(state().mutex);
      EXPECT_FALSE(state().fields.package);
      EXPECT_TRUE(state().fields.pending);
    }
  }
}

// The key's signature binds the package to a release only through the trusted comment: an older
// signed package offered under a newer version, or one signed with a comment that names no file, is
// refused with the reason.
TEST_F(UpdateDownload, APackageSignedForAnotherFileIsRefused) {
  const std::string package = test::pattern_bytes(0, 20'000);
  struct Case {
    const char* name;
    std::string signature;
    std::string reason;
  };
  const auto expected = package_file_name("0.0.4");
  const std::vector<Case> cases = {
      {"the signed package of 0.0.3", crypto::base64_encode(keys->sign_file(package, package_file_name("0.0.3"))),
       "the package signature is for the file " + package_file_name("0.0.3") + ", not " + expected},
      {"a comment naming no file", crypto::base64_encode(keys->sign(package, "release 0.0.4")),
       "the package signature names no file; it must name " + expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts the feed with that case's signature, so the package is the same but the
    // signed comment differs.
    server->script(std::string(kFeedPath), {Reply::ok(Body::text(manifest("0.0.4", server->url(kReleasePath),
                                                                          c.signature)))});
    server->script(std::string(kReleasePath), {Reply::ok(Body::text(package))});
    start_update_check(*app, false);
    ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
    ::testing::internal::CaptureStderr();
    start_update_download(*app);
    ASSERT_TRUE(line_becomes("下载或验证失败，请重新下载"));
    const auto err = ::testing::internal::GetCapturedStderr();
    // The whole of stderr is compared, so the reason must be the only text written, followed by
    // one newline.
    EXPECT_EQ(err, "壳更新下载或验签失败：" + c.reason + "\n");
    std::lock_guard lock(state().mutex);
    EXPECT_FALSE(state().fields.package);
  }
}

TEST_F(UpdateDownload, AskingTwiceQuicklyStartsOneDownload) {
  const std::string package = test::pattern_bytes(0, 200'000);
  publish_release(package);
  start_update_check(*app, false);
  ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
  start_update_download(*app);
  // The second request comes before any pump, while the first download is still unfinished; only
  // one request to the release path may reach the server.
  start_update_download(*app);
  ASSERT_TRUE(line_becomes("0.0.4 已下载并验证，可安装重启"));
  std::size_t package_requests = 0;
  for (const auto& r : server->requests()) package_requests += r.target == kReleasePath;
  EXPECT_EQ(package_requests, 1u);
}

}  // namespace
}  // namespace tolvenmark::updates::testing
