// load_map_asset end to end: local sources in order, downloads into the cache, the catalog step,
// the limit of four loads, and cancelling by request id or by a new page load.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "platform/fs/io_hook.h"
#include "platform/fs/sealed_bytes.h"
#include "src/map_assets/cancel_map_asset.h"
#include "tests/integration/map_assets/harness.h"

namespace tolvenmark::map_assets {
namespace {

using testing::pattern_content;
using testing::request_id;
using test::read_text;
using test::write_text;

struct Load : testing::MapHarness {};

TEST_F(Load, PrefersTheCacheThenInstalledThenShipped) {
  const Asset asset = asset_of(5000);
  const Bytes good = pattern_content(5000);
  Bytes damaged = good;
  damaged[100] ^= 0xff;

  store(assets->dirs.shipped, asset, good);
  auto bundled = load(asset);
  ASSERT_TRUE(bundled);
  EXPECT_EQ(*bundled, good);
  EXPECT_EQ(messages.all().back(), R"({"received":5000,"source":"bundled"})");

  store(assets->dirs.cache, asset, damaged);
  store(assets->dirs.installed, asset, good);
  ASSERT_TRUE(load(asset));
  EXPECT_EQ(messages.all().back(), R"({"received":5000,"source":"installed"})");
  EXPECT_EQ(read_text(object_path(assets->dirs.cache, asset)), std::string(damaged.begin(), damaged.end()))
      << "a damaged cache copy stays until a download or repair replaces it";

  store(assets->dirs.cache, asset, good);
  ASSERT_TRUE(load(asset));
  EXPECT_EQ(messages.all().back(), R"({"received":5000,"source":"cache"})");
  EXPECT_EQ(server->requests().size(), 0u);

  const auto journal = assets->journal.copy_journal_entries();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].source, "bundled");
  EXPECT_EQ(journal[0].phase, "complete");
  EXPECT_EQ(journal[0].received, journal[0].total);
}

// A limit on the size of the files this process may write (a user's `ulimit -f`), as long as the
// value lives. Passing it makes a write fail with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{bytes, before_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*old_handler_)(int) = nullptr;
};

// A good stored copy whose bytes cannot be held for the page (the memory file they go into is
// limited like any file) is a storage failure of the load: it must not go on to download what it
// already has, which could be held no better, nor answer with the network's failure.
TEST_F(Load, AGoodCopyThatCannotBeHeldFailsAsStorageWithoutDownloading) {
  struct Case {
    std::uint64_t size;
    rlim_t limit;
  };
  // Past 4 MiB a load reads and hashes on two threads; below, on one.
  for (const Case c : {Case{5u << 20, 2u << 20}, Case{100'000, 50'000}}) {
    SCOPED_TRACE(c.size);
    const Asset asset = asset_of(c.size);
    store(assets->dirs.cache, asset, pattern_content(c.size));
    LoadResult loaded;
    {
      FileSizeLimit limit(c.limit);
      loaded = load(asset);
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), LoadOutcome::of(LoadCode::storage)) << load_outcome_json(loaded.error());
    EXPECT_EQ(server->requests().size(), 0u) << "neither the region nor the map was asked for";
    ASSERT_TRUE(load(asset)) << "the copy was kept, and loads once it can be held";
  }
}

TEST_F(Load, DownloadsIntoTheCacheWhenNoLocalCopyPasses) {
  const Asset asset = asset_of(300'000);
  serve_ok(asset);
  auto loaded = load(asset);
  ASSERT_TRUE(loaded) << load_outcome_json(loaded.error());
  EXPECT_EQ(*loaded, pattern_content(300'000));
  EXPECT_EQ(read_text(object_path(assets->dirs.cache, asset)).size(), 300'000u);
  EXPECT_FALSE(part_files_left());

  const auto sent = messages.all();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"received":0,"source":"loading"})");
  EXPECT_EQ(sent[1], R"({"received":0,"source":"download"})");
  EXPECT_EQ(sent[2], R"({"received":0,"source":"download"})") << "the download's own first report";
  EXPECT_EQ(sent.back(), R"({"received":300000,"source":"download"})");
  EXPECT_EQ(assets->journal.copy_journal_entries().back().phase, "complete");

  const auto head = server->requests().back();
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests_for("/api/map-region"), 1u);
}

// A download is checked while it streams, into the sealed file the page is handed; the stored copy
// is never read back for the page. Whatever becomes of that copy right after it was moved into
// place, the page gets the bytes that were checked.
TEST_F(Load, ADownloadHandsThePageTheBytesItCheckedWhileTheyStreamed) {
  const Asset asset = asset_of(600'000);
  const Bytes streamed = pattern_content(asset.byteLength);
  Bytes other = streamed;
  for (auto& byte : other) byte ^= 0x5a;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> after_rename;
  };
  const Case cases[] = {
      {"rewritten in place with other bytes of the same length",
       [&](const std::filesystem::path& stored) {
         const int fd = ::open(stored.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         ::close(fd);
       }},
      {"cut to nothing", [](const std::filesystem::path& stored) { std::filesystem::resize_file(stored, 0); }},
      {"removed", [](const std::filesystem::path& stored) { std::filesystem::remove(stored); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(assets->dirs.cache);
    serve_ok(asset);
    std::size_t renames = 0;
    fs::set_io_done_hook([&](fs::IoStep step, const std::filesystem::path& path) {
      if (step != fs::IoStep::rename || path != object_path(assets->dirs.cache, asset)) return;
      ++renames;
      c.after_rename(path);
    });
    auto loaded = load(asset);
    fs::set_io_done_hook({});
    EXPECT_EQ(renames, 1u) << "the download stored its copy";
    ASSERT_TRUE(loaded) << load_outcome_json(loaded.error());
    EXPECT_TRUE(fs::SealedBytes::is_sealed(loaded->descriptor()));
    EXPECT_EQ(*loaded, streamed);
  }
}

// A caller other than `main` never reaches the load: the command table refuses it (the app's
// dispatch test, CommandsFromAWindowTheTableDoesNotNameAreRefusedBeforeTheirHandlers).
TEST_F(Load, RefusesABadIdOrRouteBeforeAnythingElse) {
  const Asset asset = asset_of(5000, "corrode", "corrode-visual.glb");
  Asset bad_route = asset;
  bad_route.path += "/";
  struct Case {
    const char* what;
    std::string id;
    Asset asset;
  };
  const Case cases[] = {
      {"an id of 35", request_id(1).substr(1), asset},
      {"an id of 37", request_id(1) + "0", asset},
      {"an id with g", "g" + request_id(1).substr(1), asset},
      {"an id with _", "_" + request_id(1).substr(1), asset},
      {"a bad route", request_id(1), bad_route},
  };
  for (const auto& c : cases) {
    auto result = load(c.asset, c.id);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), LoadOutcome::of(LoadCode::invalid)) << c.what;
  }
  EXPECT_TRUE(messages.all().empty());
  EXPECT_TRUE(assets->journal.copy_journal_entries().empty());
  EXPECT_EQ(assets->catalog_snapshot().size(), 22u);
  EXPECT_FALSE(std::filesystem::exists(assets->catalog_file));
}

TEST_F(Load, ANewAssetJoinsTheCatalogAndIsRememberedOnce) {
  const Asset asset = asset_of(5000, "corrode", "corrode-visual.glb");
  store(assets->dirs.shipped, asset, pattern_content(5000));
  ASSERT_TRUE(load(asset));
  EXPECT_EQ(assets->catalog_snapshot().back(), asset);
  ASSERT_TRUE(std::filesystem::exists(assets->catalog_file));
  std::filesystem::remove(assets->catalog_file);
  ASSERT_TRUE(load(asset));
  EXPECT_FALSE(std::filesystem::exists(assets->catalog_file)) << "an unchanged catalog is not rewritten";

  write_text(assets->catalog_file, catalog_file_text(assets->catalog_snapshot()));
  rebuild();
  EXPECT_EQ(assets->catalog_snapshot().size(), 23u) << "the next start remembers it";
}

TEST_F(Load, LoadsAtTheSameTimeKeepEachOthersCatalogEntries) {
  // Rounds of four loads of new assets at once: their saves overlap, and after each round the file a
  // later start reads must hold every asset loaded so far.
  std::vector<Asset> loaded;
  for (int round = 0; round < 16; ++round) {
    std::vector<rt::JoinHandle<LoadResult>> running;
    for (int i = 0; i < 4; ++i) {
      const int n = round * 4 + i;
      const Asset asset = asset_of(1000 + n, "slug" + std::to_string(n), "file.glb");
      store(assets->dirs.shipped, asset, pattern_content(asset.byteLength));
      loaded.push_back(asset);
      running.push_back(start_load(asset, request_id(n + 1)));
    }
    for (auto& handle : running) EXPECT_TRUE(handle.wait().value());
    std::vector<Asset> remembered;
    merge_remembered_catalog(assets->catalog_file, remembered);
    for (const auto& asset : loaded) {
      ASSERT_NE(std::find(remembered.begin(), remembered.end(), asset), remembered.end()) << asset.path;
    }
  }
}

TEST_F(Load, AtMostFourAtOnceAndOneLoadPerId) {
  const Asset asset = asset_of(100'000);
  // Each download stalls once half-way, so the loads stay registered until cancelled.
  test::Reply stalled = test::Reply::ok(test::Body::pattern(asset.byteLength));
  stalled.stall_after = 50'000;
  serve(asset, {stalled});
  std::vector<rt::JoinHandle<LoadResult>> running;
  for (int i = 1; i <= 4; ++i) running.push_back(start_load(asset, request_id(i)));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard guard(assets->requests.lock);
    return assets->requests.table.size() == 4;
  }));

  EXPECT_EQ(load(asset, request_id(5)).error(), LoadOutcome::of(LoadCode::busy)) << "a fifth";
  EXPECT_EQ(load(asset, request_id(2)).error(), LoadOutcome::of(LoadCode::busy)) << "a running id";

  cancel_active_map_loads(*assets);  // as a new page load in main does
  for (auto& handle : running) EXPECT_EQ(handle.wait()->error(), LoadOutcome::of(LoadCode::cancelled));
  EXPECT_TRUE(testing::eventually([&] { return !part_files_left(); }));
  EXPECT_TRUE(assets->requests.table.empty());

  // The ids are free again once their loads have answered.
  serve_ok(asset);
  EXPECT_TRUE(load(asset, request_id(2)));
}

TEST_F(Load, ACancelDuringTheDownloadLeavesNoTemporaryFile) {
  const Asset asset = asset_of(200'000);
  test::Reply stalled = test::Reply::ok(test::Body::pattern(asset.byteLength));
  stalled.stall_after = 100'000;
  serve(asset, {stalled});
  auto handle = start_load(asset, request_id(7));
  ASSERT_TRUE(testing::eventually([&] { return part_files_left(); }));

  cancel_map_asset(*assets, request_id(8));  // another id: no effect
  cancel_map_asset(*assets, request_id(7));
  auto result = handle.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), (LoadOutcome{LoadCode::cancelled, 0, std::nullopt}));
  EXPECT_TRUE(testing::eventually([&] { return !part_files_left(); }));
  EXPECT_FALSE(std::filesystem::exists(object_path(assets->dirs.cache, asset)));

  const auto entry = assets->journal.copy_journal_entries().back();
  EXPECT_EQ(entry.phase, "cancelled");
  EXPECT_EQ(entry.source, "download");
  EXPECT_EQ(entry.httpStatus, std::nullopt);
}

TEST_F(Load, ACancelRightAfterRegistrationStillCancels) {
  const Asset asset = asset_of(5000);
  test::Reply slow = test::Reply::ok(test::Body::pattern(asset.byteLength));
  slow.head_delay = std::chrono::milliseconds(2000);
  serve(asset, {slow});
  // The cancel arrives while the "loading" message is still on its way to the page.
  ProgressSender cancel_on_first = [this, sent = false](std::string) mutable {
    if (!std::exchange(sent, true)) cancel_map_asset(*assets, request_id(3));
  };
  auto result = runtime->run_sync(load_map_asset(assets, asset, request_id(3), cancel_on_first));
  EXPECT_EQ(result->error(), LoadOutcome::of(LoadCode::cancelled));
}

}  // namespace
}  // namespace tolvenmark::map_assets
