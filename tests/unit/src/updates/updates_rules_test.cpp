/*
 * Table-driven tests fix the update rules that sit between the updater and the user. They cover
 * the menu title and which of check, download and install are enabled for each status, the
 * download progress figure and its message, how updater failures become a shown kind and status
 * line, which package URLs a release may name, and how release notes are trimmed. Each test passes
 * its cases through one pure function and compares the whole result, and SCOPED_TRACE labels the
 * case that failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/updates/check.h"
#include "src/updates/download.h"
#include "src/updates/state.h"

namespace tolvenmark::updates {
namespace {

TEST(UpdateMenuView, TitleAndCommandsFollowTheStatus) {
  // Per the table, install is enabled only for Downloaded with both pending and package set, and
  // download only for Available with pending set. Check is enabled in Idle and Available alone,
  // and Confirming keeps the installable title while enabling nothing.
  struct Case {
    UpdateStatus status;
    bool pending, package;
    const char* title;
    bool check, download, install;
  };
  const std::vector<Case> cases = {
      {UpdateStatus::Idle, false, false, "客户端更新", true, false, false},
      {UpdateStatus::Checking, false, false, "客户端更新", false, false, false},
      {UpdateStatus::Available, true, false, "客户端更新 · 有新版", true, true, false},
      {UpdateStatus::Available, false, false, "客户端更新 · 有新版", true, false, false},
      {UpdateStatus::Downloading, true, false, "客户端更新 · 下载中", false, false, false},
      {UpdateStatus::Downloaded, true, true, "客户端更新 · 可安装", false, false, true},
      {UpdateStatus::Downloaded, true, false, "客户端更新 · 可安装", false, false, false},
      {UpdateStatus::Downloaded, false, true, "客户端更新 · 可安装", false, false, false},
      {UpdateStatus::Confirming, true, true, "客户端更新 · 可安装", false, false, false},
      {UpdateStatus::Installing, true, false, "客户端更新 · 安装中", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    // The second line, "line", must come back unchanged in the view, so the test also pins that it
    // is copied through as given.
    const auto view = update_menu_view({c.status, "line", c.pending, c.package});
    EXPECT_EQ(view, (UpdateMenuView{c.title, "line", c.check, c.download, c.install}));
  }
}

// With a size, the number is received * 100 / size, truncated and capped at 100: 9 * 100 / 1000 =
// 0 and 999 * 100 / 1000 = 99. Without a size it is whole decimal megabytes, so 52,999,999 /
// 1,000,000 = 52. When received * 100 overflows 64 bits, the expected reading is still 100.
TEST(DownloadProgress, PercentWithASizeMegabytesWithout) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> size;
    std::uint64_t number;
  };
  const std::vector<Case> cases = {
      {0, 1000, 0},
      {9, 1000, 0},
      {10, 1000, 1},
      {999, 1000, 99},
      {1000, 1000, 100},
      {1500, 1000, 100},  // more than announced still reads 100
      {UINT64_MAX / 2, 1000, 100},  // the product overflows: the maximum
      {999'999, std::nullopt, 0},
      {1'000'000, std::nullopt, 1},
      {52'999'999, std::nullopt, 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(progress_number(c.received, c.size), c.number);
  }
  // The flag chooses between the percent form and the MB form, and the number is printed as
  // passed.
  EXPECT_EQ(progress_message(42, true), "正在下载更新：42%");
  EXPECT_EQ(progress_message(3, false), "正在下载更新：3 MB");
}

// Several updater kinds fold into one shown kind, so not_json and invalid_release give the same
// InvalidManifest line. Only the other kind copies the error text, quoted, into the line, and only
// the no_platform line lacks the retry wording.
TEST(CheckFailures, EachUpdaterFailureHasItsKindAndLine) {
  using Kind = updates::CheckError::Kind;
  struct Case {
    Kind from;
    const char* line;
  };
  const std::vector<Case> cases = {
      {Kind::status, "壳更新检查：更新源暂不可用，可重试（SourceUnavailable）"},
      {Kind::timeout, "壳更新检查：检查更新超时，可重试（Timeout）"},
      {Kind::not_json, "壳更新检查：更新清单无效，可重试（InvalidManifest）"},
      {Kind::invalid_release, "壳更新检查：更新清单无效，可重试（InvalidManifest）"},
      {Kind::request, "壳更新检查：无法连接更新服务，可重试（Network）"},
      {Kind::no_platform, "壳更新检查：当前平台暂无更新包（PlatformUnavailable）"},
      {Kind::other, "壳更新检查：检查更新失败，可重试（Other(\"disk on fire\")）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(check_failure_line(sort_check_error({c.from, "disk on fire"})), c.line);
  }
  // The dialog takes the sorted UpdateCheckErrorKind, not the raw updater kind, and adds the
  // retry-from-menu paragraph after a blank line.
  EXPECT_EQ(check_failure_dialog_text(UpdateCheckErrorKind::Network),
            "无法连接更新服务，请检查网络或代理设置后重试。\n\n可稍后通过「客户端更新」菜单重试，训练器可以继续使用。");
}

// A package URL is accepted only with https, the same host, the default port, no user info, no
// query (even an empty one) and no fragment. Its normalised path must lie inside base + "0.0.4/".
// Host case and an explicit :443 are normalised away, and subdirectories are allowed. The match is
// on whole segments, so 0.0.40 fails, and the bare version without a trailing slash fails. Dot
// segments are resolved before the check, so escaping with ../ is caught.
TEST(PackageUrl, OnlyThisReleasesDirectoryOnTheFeedsHostIsAccepted) {
  const std::string feed = "https://dl.example.com/brassel/tolvenmark-desktop/stable/latest.json";
  const std::string base = "https://dl.example.com/brassel/tolvenmark-desktop/releases/";
  const std::vector<std::pair<std::string, bool>> cases = {
      {base + "0.0.4/Tolvenmark_0.0.4_x64-setup.exe", true},
      {"https://DL.example.com:443/brassel/tolvenmark-desktop/releases/0.0.4/a.exe", true},  // normalised
      {base + "0.0.4/sub/a.exe", true},
      {base + "0.0.5/a.exe", false},                   // another version's directory
      {base + "0.0.40/a.exe", false},
      {base + "0.0.4/a.exe?x=1", false},               // a query
      {base + "0.0.4/a.exe?", false},                  // even an empty one
      {base + "0.0.4/a.exe#f", false},
      {"https://user@dl.example.com/brassel/tolvenmark-desktop/releases/0.0.4/a.exe", false},
      {"https://other.example.com/brassel/tolvenmark-desktop/releases/0.0.4/a.exe", false},
      {"https://dl.example.com:8443/brassel/tolvenmark-desktop/releases/0.0.4/a.exe", false},
      {"http://dl.example.com/brassel/tolvenmark-desktop/releases/0.0.4/a.exe", false},
      {base + "0.0.4/../../evil/0.0.4/a.exe", false},  // dot segments leave the directory
      {base + "0.0.4", false},
  };
  for (const auto& [url, accepted] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_release_package_url(url, feed, "0.0.4"), accepted);
  }
}

TEST(ReleaseNotes, TheFirst2000CharactersOrTheDefault) {
  std::string long_notes;
  // The limit counts characters, not bytes: 5000 three-byte UTF-8 characters are cut to 2000
  // characters, which is 6000 bytes. Empty notes stay empty, and only absent notes get the default
  // text.
  for (int i = 0; i < 5000; ++i) long_notes += "新";
  const auto shown = release_notes_text(long_notes);
  EXPECT_EQ(shown.size(), 2000u * 3);
  EXPECT_EQ(release_notes_text(std::string(2500, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(release_notes_text(std::string("")), "");
  EXPECT_EQ(release_notes_text(std::nullopt), "壳功能与稳定性更新。");
}

}  // namespace
}  // namespace tolvenmark::updates
