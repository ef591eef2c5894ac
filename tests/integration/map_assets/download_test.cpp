// One download attempt against the loopback fixture: every failure code, the size cut-off, the
// temporary file's life and the progress spacing.
#include "src/map_assets/download/download.h"
#include "tests/integration/map_assets/harness.h"

namespace tolvenmark::map_assets {
namespace {

using testing::pattern_content;
using testing::names_in;

struct Download : testing::MapHarness {
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> reports;

  DownloadResult fetch(const Asset& asset) {
    reports.clear();
    ProgressSink sink = [this](std::string_view source, std::uint64_t received) {
      EXPECT_EQ(source, "download");
      reports.emplace_back(std::chrono::steady_clock::now(), received);
    };
    auto result = runtime->run_sync(download_asset(assets, server->url(asset.path), asset, sink));
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : DownloadResult(std::unexpect, LoadOutcome::of(LoadCode::network));
  }
};

TEST_F(Download, FailuresAndWhatTheyLeaveBehind) {
  const Asset asset = asset_of(200'000);
  test::Reply longer = test::Reply::ok(test::Body::pattern(asset.byteLength + 1));
  test::Reply wrong_byte = test::Reply::ok(test::Body::pattern(asset.byteLength));
  wrong_byte.wrong_byte_at = 123'456;
  test::Reply cut = test::Reply::ok(test::Body::pattern(asset.byteLength));
  cut.cut_after = 100'000;
  test::Reply stalled = test::Reply::ok(test::Body::pattern(asset.byteLength));
  stalled.stall_after = 100'000;
  struct Case {
    const char* what;
    test::Reply reply;
    LoadOutcome expected;
  };
  const Case cases[] = {
      {"404", test::Reply::with_status(404), LoadOutcome::http(404)},
      {"a redirect is not followed", test::Reply::redirect(302, "/elsewhere"), LoadOutcome::http(302)},
      {"one byte too many", longer, LoadOutcome::size(asset.byteLength + 1)},
      {"one wrong byte", wrong_byte, LoadOutcome::size(asset.byteLength)},
      {"the connection drops half-way", cut, LoadOutcome::of(LoadCode::network)},
      {"the server falls silent half-way", stalled, LoadOutcome::of(LoadCode::timeout)},
  };
  for (const auto& c : cases) {
    serve(asset, {c.reply});
    auto result = fetch(asset);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    EXPECT_FALSE(part_files_left()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(object_path(assets->dirs.cache, asset))) << c.what;
  }
}

TEST_F(Download, AnHttpFailureCreatesNoDirectoryOrFile) {
  const Asset asset = asset_of(1000);
  serve(asset, {test::Reply::with_status(503)});
  EXPECT_EQ(fetch(asset).error(), LoadOutcome::http(503));
  EXPECT_FALSE(std::filesystem::exists(assets->dirs.cache));
}

TEST_F(Download, CreatesTheCacheAndNamesTheFileByItsDigest) {
  const Asset asset = asset_of(150'000);
  serve_ok(asset);
  ASSERT_FALSE(std::filesystem::exists(assets->dirs.cache));
  auto result = fetch(asset);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, pattern_content(150'000));
  EXPECT_EQ(names_in(assets->dirs.cache), std::vector<std::string>{asset.sha256 + ".glb"});
  EXPECT_EQ(reports.front().second, 0u);
  EXPECT_EQ(reports.back().second, 150'000u);
}

TEST_F(Download, ADirectoryInTheObjectsPlaceEndsItAsStorage) {
  const Asset asset = asset_of(10'000);
  serve_ok(asset);
  std::filesystem::create_directories(object_path(assets->dirs.cache, asset));
  EXPECT_EQ(fetch(asset).error(), LoadOutcome::of(LoadCode::storage));
  EXPECT_FALSE(part_files_left());
  EXPECT_TRUE(std::filesystem::is_directory(object_path(assets->dirs.cache, asset)));
}

TEST_F(Download, TakesAGoodCopyThatAppearedMeanwhile) {
  const Asset asset = asset_of(64 * 1024 * 4);
  const auto kMarked = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1000);
  test::Reply slow = test::Reply::ok(test::Body::pattern(asset.byteLength));
  slow.chunk_delay = std::chrono::milliseconds(50);
  serve(asset, {slow});
  // Another load finishes first and moves its verified copy into place.
  std::thread other([&] {
    ASSERT_TRUE(testing::eventually([&] { return part_files_left(); }));
    store(assets->dirs.cache, asset, pattern_content(asset.byteLength));
    std::filesystem::last_write_time(object_path(assets->dirs.cache, asset), kMarked);
  });
  auto result = fetch(asset);
  other.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, pattern_content(asset.byteLength));
  EXPECT_FALSE(part_files_left());
  EXPECT_EQ(std::filesystem::last_write_time(object_path(assets->dirs.cache, asset)), kMarked)
      << "the copy found in place is kept, not replaced";
}

TEST_F(Download, ReportsAreAtLeast100MillisecondsApart) {
  const Asset asset = asset_of(16 * 1024 * 40);
  test::Reply trickle = test::Reply::ok(test::Body::pattern(asset.byteLength));
  trickle.chunk_size = 16 * 1024;
  trickle.chunk_delay = std::chrono::milliseconds(15);
  serve(asset, {trickle});
  ASSERT_TRUE(fetch(asset));
  ASSERT_GE(reports.size(), 3u);
  // The first and the last report are extra; those between come from the 100 ms spacing.
  for (std::size_t i = 2; i + 1 < reports.size(); ++i)
    EXPECT_GE(reports[i].first - reports[i - 1].first, std::chrono::milliseconds(99)) << i;
  EXPECT_LT(reports.size(), 40u) << "far fewer reports than chunks";
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].second, reports[i - 1].second);
}

}  // namespace
}  // namespace tolvenmark::map_assets
