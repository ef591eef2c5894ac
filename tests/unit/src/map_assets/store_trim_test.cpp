// The start-up trim of the download cache, on sparse files so that gigabytes cost nothing.
#include <chrono>

#include <gtest/gtest.h>

#include "src/map_assets/store.h"
#include "src/map_assets/map_assets.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::map_assets {
namespace {

using test::TempDir;
using test::names_in;
namespace stdfs = std::filesystem;

// 2^30 = 1,073,741,824 bytes. The tests below put the cache limit at exactly two of these: 2 GiB
// is kept whole, and one byte more deletes.
constexpr std::uint64_t kGiB = 1ull << 30;

// 64 copies of one lower-case character plus ".glb", shaped like a cache object name; upper-case
// digits make a name that does not count.
std::string object_name(char digit) { return std::string(64, digit) + ".glb"; }

struct CacheTrim : ::testing::Test {
  TempDir dir;
  // Base is a day in the past, so minute offsets give distinct past times where a smaller offset
  // is older.
  stdfs::file_time_type base = stdfs::file_time_type::clock::now() - std::chrono::hours(24);

  // A sparse file of `length` bytes, written `age_rank` minutes after the base time.
  void cached(const std::string& name, std::uint64_t length, int minute) {
    const auto path = dir / name;
    // An empty file grown by `resize_file` writes no data, so a gigabyte needs almost no disk
    // space yet still has its full length.
    test::write_bytes(path, {});
    stdfs::resize_file(path, length);
    // The time is set after the resize, since growing the file would change it again.
    stdfs::last_write_time(path, base + std::chrono::minutes(minute));
  }
};

// What killed downloads and copies left goes at the next start; so does nothing else, not even a
// link or a directory of such a name.
TEST(StoreStart, RemovesTheTemporaryFilesOfInterruptedWrites) {
  TempDir dir;
  const auto dirs = store_dirs(dir / "resources", dir / "data");
  const std::string object = object_name('c');
  struct Entry {
    stdfs::path path;
    bool stays;
  };
  // Removed are only cache names of "map-" with six letters or digits and ".part", and ".tmp" with
  // six letters or digits in the cache or installed directory. Five characters, an extra suffix,
  // another stem, a hyphen, or the shipped directory all keep the file.
  const Entry entries[] = {
      {dirs.cache / "map-Ab3dE9.part", false},
      {dirs.cache / ".tmpZ0y1X2", false},
      {dirs.installed / ".tmpq9W8e7", false},
      {dirs.cache / object, true},
      {dirs.cache / "catalog.json", true},
      {dirs.cache / "map-Ab3dE.part", true},
      {dirs.cache / "map-Ab3dE9.part.old", true},
      {dirs.cache / "notes.part", true},
      {dirs.cache / ".tmp-x1234", true},
      {dirs.installed / "map-Ab3dE9.part", true},
      {dirs.shipped / ".tmpq9W8e7", true},
  };
  for (const auto& entry : entries) test::write_text(entry.path, "partial");
  // A directory and a link whose names match the removable pattern must both survive: only plain
  // files go.
  stdfs::create_directories(dirs.cache / "map-DIR001.part");
  stdfs::create_symlink(dirs.cache / object, dirs.cache / ".tmpLINK01");

  MapAssetsOptions options;
  options.resource_dir = dir / "resources";
  options.local_data_dir = dir / "data";
  // The clean-up is part of creating the map assets, which is what counts as the next start.
  ASSERT_TRUE(create_map_assets(options));
  for (const auto& entry : entries) EXPECT_EQ(stdfs::exists(entry.path), entry.stays) << entry.path;
  EXPECT_TRUE(stdfs::is_directory(dirs.cache / "map-DIR001.part"));
  EXPECT_TRUE(stdfs::is_symlink(dirs.cache / ".tmpLINK01"));
}

// A missing cache gives 0 and is not created, nor any directory above it.
TEST_F(CacheTrim, AMissingCacheIsLeftMissing) {
  EXPECT_EQ(trim_download_cache(dir / "map-assets-v1" / "objects"), 0u);
  EXPECT_FALSE(stdfs::exists(dir / "map-assets-v1"));
}

// The return value is the bytes left; 2 GiB in total equals the limit, so both files stay.
TEST_F(CacheTrim, ExactlyTheLimitDeletesNothing) {
  cached(object_name('a'), kGiB, 1);
  cached(object_name('b'), kGiB, 2);
  EXPECT_EQ(trim_download_cache(dir.path()), 2 * kGiB);
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

// The total is 2 GiB + 1. The oldest file (minute 1) is the 1-byte b, and deleting it leaves
// exactly 2 GiB, so c stays although it is older than a.
TEST_F(CacheTrim, OneByteMoreDeletesOnlyTheOldest) {
  cached(object_name('a'), kGiB, 3);
  cached(object_name('b'), 1, 1);  // oldest: deleting it alone is enough
  cached(object_name('c'), kGiB, 2);
  EXPECT_EQ(trim_download_cache(dir.path()), 2 * kGiB);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{object_name('a'), object_name('c')}));
}

// The total is 4 GiB: a goes, leaving 3 GiB, then b goes, leaving 2 GiB, and the trim stops.
TEST_F(CacheTrim, DeletesOldestFirstUntilWithinTheLimit) {
  cached(object_name('a'), kGiB, 1);
  cached(object_name('b'), kGiB, 2);
  cached(object_name('c'), kGiB, 3);
  cached(object_name('d'), kGiB, 4);
  EXPECT_EQ(trim_download_cache(dir.path()), 2 * kGiB);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{object_name('c'), object_name('d')}));
}

// With all times equal, the 3 GiB total needs one deletion, and the file listed first must be the
// one that goes; this relies on two listings of an unchanged directory giving the same order.
TEST_F(CacheTrim, EqualTimesGoInListingOrder) {
  cached(object_name('a'), kGiB, 1);
  cached(object_name('b'), kGiB, 1);
  cached(object_name('c'), kGiB, 1);
  std::string first_listed;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    first_listed = entry.path().filename();
    break;
  }
  trim_download_cache(dir.path());
  const auto left = names_in(dir.path());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(std::find(left.begin(), left.end(), first_listed), left.end());
}

// Only a's 1 GiB counts. The 2 GiB non-object files and the link's 2 GiB target are neither
// counted nor deleted, so all seven entries remain.
TEST_F(CacheTrim, OnlyPlainObjectFilesCountOrGo) {
  cached(object_name('a'), kGiB, 5);
  cached(std::string(64, 'A') + ".glb", 2 * kGiB, 1);  // upper-case digits: not an object file
  cached("catalog.json", 2 * kGiB, 1);
  cached("map-abcdef.part", 2 * kGiB, 1);
  stdfs::create_directory(dir / object_name('b'));  // a directory named like an object file
  cached("target", 2 * kGiB, 1);
  stdfs::create_symlink(dir / "target", dir / object_name('c'));  // a link named like one
  EXPECT_EQ(trim_download_cache(dir.path()), kGiB);
  EXPECT_EQ(names_in(dir.path()).size(), 7u);
}

}  // namespace
}  // namespace tolvenmark::map_assets
