// One download attempt against the loopback fixture: every failure code, the size cut-off, the
// temporary file's life and the progress spacing.
#include <cerrno>
#include <optional>

#include "platform/fs/io_hook.h"
#include "src/map_assets/download.h"
#include "tests/integration/map_assets/harness.h"

namespace tolvenmark::map_assets {
namespace {

using testing::pattern_content;
using test::names_in;

// Adds a record of the last fetch's progress reports to MapHarness, each holding the steady-clock
// time it arrived and the byte count it carried; the spacing test reads the times.
struct Download : testing::MapHarness {
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> reports;

  // Runs one download_asset attempt to its end on the runtime against the fixture's URL for the
  // asset path, clearing reports first so they hold only this attempt's calls. If run_sync yields
  // no value the expectation fails and a network error is returned.
  DownloadResult fetch(const Asset& asset) {
    reports.clear();
    // Every report must name the source "download", and each is stamped with the time it arrives.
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
  // One byte past the declared length, so the expected size outcome carries 200,001 rather than
  // 200,000.
  test::Reply longer = test::Reply::ok(test::Body::pattern(asset.byteLength + 1));
  test::Reply wrong_byte = test::Reply::ok(test::Body::pattern(asset.byteLength));
  // The length is right but one byte differs, so only the digest can reject it; the case still
  // expects a size outcome carrying the declared 200,000.
  wrong_byte.wrong_byte_at = 123'456;
  test::Reply cut = test::Reply::ok(test::Body::pattern(asset.byteLength));
  // Both the cut and the stall come after 100,000 of 200,000 bytes: a dropped connection must end
  // as network, and silence (the harness sets a two-second read timeout) as timeout.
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
    // The path is scripted again on each pass, so each case is answered by its own reply.
    serve(asset, {c.reply});
    auto result = fetch(asset);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    // Whatever the failure, neither a .part file nor the final object may remain.
    EXPECT_FALSE(part_files_left()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(object_path(assets->dirs.cache, asset))) << c.what;
  }
}

// Full disk, failed flush, failed rename, no temporary file at all: each ends the attempt as
// "storage", with no temporary file and no object file left.
TEST_F(Download, StorageFailuresEndItAsStorageAndLeaveNothing) {
  const Asset asset = asset_of(600'000);
  struct Case {
    const char* what;
    fs::IoStep step;
    int error;
  };
  const Case cases[] = {
      {"the disk is full", fs::IoStep::write, ENOSPC},
      {"a write fails", fs::IoStep::write, EIO},
      {"the flush fails", fs::IoStep::flush, EIO},
      {"the rename fails", fs::IoStep::rename, EIO},
      {"no temporary file can be created", fs::IoStep::create, EACCES},
  };
  for (const auto& c : cases) {
    serve_ok(asset);
    // The hook returns the case's errno only at the chosen step and 0 at every other step, so
    // exactly one kind of filesystem call fails.
    fs::set_io_hook([&c](fs::IoStep step, const std::filesystem::path&) { return step == c.step ? c.error : 0; });
    auto result = fetch(asset);
    // Cleared before the checks so the next case's serving and download use real file operations.
    fs::set_io_hook({});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), LoadOutcome::of(LoadCode::storage)) << c.what;
    EXPECT_FALSE(part_files_left()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(object_path(assets->dirs.cache, asset))) << c.what;
  }
}

// A probe task: it can finish only if a runtime worker is free while both downloads wait on the
// disk.
rt::Task<int> one() { co_return 1; }

// A slow disk holds the download's own writes, never the runtime's workers: with two downloads
// waiting for the disk, any other task still runs.
TEST_F(Download, ASlowDiskNeverHoldsTheWorkers) {
  const Asset first = asset_of(1'000'000);
  // A second asset with another size and slug, so the two downloads write separate files.
  const Asset second = asset_of(1'000'001, "bind", "bind-test.glb");
  serve_ok(first);
  serve_ok(second);
  // Installed before either spawn, so the first write of each download blocks, and held() counts
  // the blocked writes.
  std::optional<testing::HeldWrites> disk(std::in_place);
  ProgressSink ignore = [](std::string_view, std::uint64_t) {};
  auto a = runtime->spawn(download_asset(assets, server->url(first.path), first, ignore));
  auto b = runtime->spawn(download_asset(assets, server->url(second.path), second, ignore));
  // Both checks are kept as values and asserted only after the disk is released and both downloads
  // have been waited for.
  const bool both_held = testing::eventually([&] { return disk->held() >= 2; });
  auto probe = runtime->spawn(one());
  const bool probe_ran = testing::eventually([&] { return probe.finished(); });
  disk->release();
  auto first_result = a.wait();
  auto second_result = b.wait();
  disk.reset();
  EXPECT_TRUE(both_held);
  EXPECT_TRUE(probe_ran) << "a task waited for the disk writes of the downloads";
  ASSERT_TRUE(first_result && second_result);
  EXPECT_TRUE(first_result->has_value() && second_result->has_value());
}

TEST_F(Download, AnHttpFailureCreatesNoDirectoryOrFile) {
  const Asset asset = asset_of(1000);
  serve(asset, {test::Reply::with_status(503)});
  // A 503 must leave the cache directory itself uncreated, not just empty.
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
  // The stored name is the asset's sha256 hex digest with ".glb" appended; the first report is 0
  // and the last is the full 150,000.
  EXPECT_EQ(names_in(assets->dirs.cache), std::vector<std::string>{asset.sha256 + ".glb"});
  EXPECT_EQ(reports.front().second, 0u);
  EXPECT_EQ(reports.back().second, 150'000u);
}

TEST_F(Download, ADirectoryInTheObjectsPlaceEndsItAsStorage) {
  const Asset asset = asset_of(10'000);
  serve_ok(asset);
  // A directory at the object's path blocks the final move; the expected outcome is storage, no
  // .part is left, and the directory stays.
  std::filesystem::create_directories(object_path(assets->dirs.cache, asset));
  EXPECT_EQ(fetch(asset).error(), LoadOutcome::of(LoadCode::storage));
  EXPECT_FALSE(part_files_left());
  EXPECT_TRUE(std::filesystem::is_directory(object_path(assets->dirs.cache, asset)));
}

TEST_F(Download, TakesAGoodCopyThatAppearedMeanwhile) {
  // This is 262,144 bytes.
  const Asset asset = asset_of(64 * 1024 * 4);
  // An mtime 1000 hours in the past marks the copy this test places; if the download overwrote it,
  // the time would differ.
  const auto kMarked = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1000);
  serve_ok(asset);
  // Another load finishes first and moves its verified copy into place while this one's download
  // waits at its first write.
  std::optional<testing::HeldWrites> disk(std::in_place);
  std::thread other([&] {
    // Waits for exactly one held write, the download's first, then places a good copy and marks
    // it. release runs even if no write arrived, so fetch is never left blocked.
    const bool writing = testing::eventually([&] { return disk->held() == 1; });
    if (writing) {
      store(assets->dirs.cache, asset, pattern_content(asset.byteLength));
      std::filesystem::last_write_time(object_path(assets->dirs.cache, asset), kMarked);
    }
    disk->release();
    EXPECT_TRUE(writing) << "the download never wrote";
  });
  auto result = fetch(asset);
  other.join();
  disk.reset();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, pattern_content(asset.byteLength));
  EXPECT_FALSE(part_files_left());
  // The result must have the right content while the marked copy stays in place.
  EXPECT_EQ(std::filesystem::last_write_time(object_path(assets->dirs.cache, asset)), kMarked)
      << "the copy found in place is kept, not replaced";
}

TEST_F(Download, ReportsAreAtLeast100MillisecondsApart) {
  // Forty chunks of 16 KiB, 15 ms apart, make about 600 ms of streaming, so with 100 ms spacing
  // there are only a handful of reports.
  const Asset asset = asset_of(16 * 1024 * 40);
  test::Reply trickle = test::Reply::ok(test::Body::pattern(asset.byteLength));
  trickle.chunk_size = 16 * 1024;
  trickle.chunk_delay = std::chrono::milliseconds(15);
  serve(asset, {trickle});
  ASSERT_TRUE(fetch(asset));
  // Three reports are the fewest that still leave one pair between the extra first and last
  // reports.
  ASSERT_GE(reports.size(), 3u);
  // The first and the last report are extra; those between come from the 100 ms spacing.
  for (std::size_t i = 2; i + 1 < reports.size(); ++i)
    EXPECT_GE(reports[i].first - reports[i - 1].first, std::chrono::milliseconds(99)) << i;
  EXPECT_LT(reports.size(), 40u) << "far fewer reports than chunks";
  // Byte counts never go down from one report to the next.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].second, reports[i - 1].second);
}

}  // namespace
}  // namespace tolvenmark::map_assets
