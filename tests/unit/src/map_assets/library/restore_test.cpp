// Restoring one map file's copies from verified content: which copies are rewritten and counted,
// which stay missing, and the texts of the failures.
#include <gtest/gtest.h>

#include "src/map_assets/library/repair.h"
#include "tests/unit/src/map_assets/library/store_fixture.h"

namespace tolvenmark::map_assets {
namespace {

using testing::map_file;
using testing::MapFile;

// The three states a copy can be put in before a restore: absent, the exact content, or
// `damaged()`, which has the same length with one byte flipped and so passes a size check but
// fails verification.
enum class Copy { missing, valid, damaged };

// Each test restores one 5000-byte map file; the copies are placed in the cache, installed and
// shipped directories first, and `restore` then hands `restore_asset_copies` the known-good
// content to rewrite from.
struct Restore : testing::StoreFixture {
  MapFile file = map_file("ascent", "ascent-visual.glb", 5000);

  // A missing copy writes nothing, so whatever the loop's `remove_all` cleared stays absent.
  void arrange(const std::filesystem::path& directory, Copy copy) {
    if (copy == Copy::valid) put(directory, file);
    if (copy == Copy::damaged) put(directory, file, file.damaged());
  }
  Result<std::uint32_t> restore() { return restore_asset_copies(dirs, file.asset, file.content); }
};

TEST_F(Restore, RewritesDamagedCopiesAndAMissingPreservedCopyOfAShippedMap) {
  struct Case {
    const char* name;
    Copy cache, installed, shipped;
    std::uint32_t written;
    bool cache_after, installed_after;  // a good copy there afterwards
  };
  // Read from the rows: the count is the number of copies rewritten; a missing cache copy is never
  // created; the installed copy is created only when something is shipped, even a damaged shipped
  // file. For example, "nothing shipped" has the cache valid and installed missing, so 0 copies
  // are written and installed stays empty.
  const Case cases[] = {
      {"all valid", Copy::valid, Copy::valid, Copy::valid, 0, true, true},
      {"cache damaged, installed valid", Copy::damaged, Copy::valid, Copy::missing, 1, true, true},
      {"only the shipped copy", Copy::missing, Copy::missing, Copy::valid, 1, false, true},
      {"a damaged shipped file is enough to preserve", Copy::missing, Copy::missing, Copy::damaged, 1, false, true},
      {"nothing shipped: no preserved copy is made", Copy::valid, Copy::missing, Copy::missing, 0, true, false},
      {"both damaged", Copy::damaged, Copy::damaged, Copy::missing, 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both roots given to `store_dirs` makes each row start from an empty store, so no
    // copy from an earlier row is counted again.
    std::filesystem::remove_all(root / "data");
    std::filesystem::remove_all(root / "resources");
    arrange(dirs.cache, c.cache);
    arrange(dirs.installed, c.installed);
    arrange(dirs.shipped, c.shipped);
    auto written = restore();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, c.written);
    EXPECT_EQ(holds_good_copy(dirs.cache, file), c.cache_after);
    EXPECT_EQ(holds_good_copy(dirs.installed, file), c.installed_after);
    // `exists` goes by `symlink_status`, so not even a link or a directory may appear at a missing
    // cache copy's place.
    if (c.cache == Copy::missing) {
      EXPECT_FALSE(exists(in(dirs.cache, file)));
    }
    // Whether or not a row rewrote anything, no name starting with ".tmp" may be left behind.
    EXPECT_FALSE(temp_files_in(dirs.cache));
    EXPECT_FALSE(temp_files_in(dirs.installed));
  }
}

// A non-empty directory sits where the cache copy belongs, so it cannot be removed and replaced;
// nothing else is arranged.
TEST_F(Restore, ACopyThatCannotBeReplacedFailsAndLeavesNoTemporaryFile) {
  std::filesystem::create_directories(in(dirs.cache, file) / "inside");
  auto written = restore();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kRestoreCannotReplace);
  EXPECT_FALSE(temp_files_in(dirs.cache));
}

// A shipped copy exists, so an installed copy is wanted, but a plain file stands where its
// directory must be made.
TEST_F(Restore, AnInstalledDirectoryThatCannotBeMadeFails) {
  arrange(dirs.cache, Copy::damaged);
  put(dirs.shipped, file);
  // The installed directory's place is taken by a file: only the cache copy can be rewritten.
  test::write_text(dirs.installed, "not a directory");
  auto written = restore();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kRestoreNoDirectory);
  // The cache rewrite done before the installed directory failed is not undone.
  EXPECT_TRUE(holds_good_copy(dirs.cache, file)) << "the rewrite in the cache stays";
}

// Each fetch failure maps to one of three texts: HTTP status, timeout and network failures all
// read as incomplete, a size difference as a mismatch, and storage or cancellation as cannot
// store.
TEST(RepairTexts, FetchFailuresAnswerByTheirCode) {
  const std::pair<LoadOutcome, std::string_view> cases[] = {
      {LoadOutcome::http(404), kRepairDownloadIncomplete},
      {LoadOutcome::of(LoadCode::timeout), kRepairDownloadIncomplete},
      {LoadOutcome::of(LoadCode::network), kRepairDownloadIncomplete},
      {LoadOutcome::size(13), kRepairDownloadMismatch},
      {LoadOutcome::of(LoadCode::storage), kRepairCannotStore},
      {LoadOutcome::of(LoadCode::cancelled), kRepairCannotStore},
  };
  for (const auto& [failure, text] : cases)
    EXPECT_EQ(repair_fetch_failure_text(failure), text) << load_code_text(failure.code);
  // Checked comes first and repaired second, written with no spaces.
  EXPECT_EQ(repair_result_json({2, 1}), R"({"checked":2,"repaired":1})");
}

}  // namespace
}  // namespace tolvenmark::map_assets
