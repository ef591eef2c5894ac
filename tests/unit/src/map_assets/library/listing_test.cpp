// The library summary: rows per slug from the catalog, presence by exact size in any of the three
// directories, stored lengths and directory totals, and its JSON form.
#include <gtest/gtest.h>

#include "src/map_assets/library/listing.h"
#include "src/map_assets/map_assets.h"
#include "tests/unit/src/map_assets/library/store_fixture.h"

namespace tolvenmark::map_assets {
namespace {

using testing::map_file;
using testing::MapFile;

// A real MapAssets is built over the fixture's directories with three origins. Tests then swap in
// their own catalog, so rows depend only on the listed files.
struct Listing : testing::StoreFixture {
  std::shared_ptr<MapAssets> assets;

  void SetUp() override {
    MapAssetsOptions options;
    options.resource_dir = root / "resources";
    options.local_data_dir = root / "data";
    options.origins = {"https://site.test", "https://assets.test", "https://release.test"};
    auto built = create_map_assets(options);
    ASSERT_TRUE(built) << built.error();
    assets = *built;
  }
  void use_catalog(std::initializer_list<const MapFile*> files) {
    // The entries are replaced under the catalog's own lock, the same one other users of the
    // catalog hold.
    std::lock_guard guard(assets->catalog.lock);
    assets->catalog.entries.clear();
    for (const auto* file : files) assets->catalog.entries.push_back(file->asset);
  }
};

TEST_F(Listing, AnEmptyCatalogStillReportsTheDirectoryTotals) {
  use_catalog({});
  // This file is in no catalog entry, yet its bytes still count in the cache and bundled totals.
  MapFile unnamed = map_file("ascent", "old.glb", 500);
  put(dirs.cache, unnamed);
  put(dirs.shipped, unnamed);
  // Neither temporary files, the catalog file nor names of another form are object files.
  test::write_text(dirs.cache / "catalog.json", "[]");
  test::write_text(dirs.cache / "map-abc123.part", "partial");
  test::write_text(dirs.installed / ".tmpabc123", "partial");
  std::string upper = unnamed.asset.sha256 + ".glb";
  // The upper-cased digest fails the object-name rule, so this file adds nothing to
  // installedBytes.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::write_text(dirs.installed / upper, "upper-case digits");

  EXPECT_EQ(library_summary_json(scan_map_library(*assets)),
            R"({"maps":[],"cacheBytes":500,"installedBytes":0,"bundledBytes":500})");
}

TEST_F(Listing, RowsCountPresenceBySizeAndEveryStoredLength) {
  MapFile ascent_a = map_file("ascent", "ascent-a.glb", 1000, 1);
  MapFile ascent_b = map_file("ascent", "ascent-b.glb", 2000, 2);
  MapFile breeze = map_file("breeze", "breeze.glb", 1500, 3);
  MapFile split = map_file("split", "split.glb", 800, 4);
  MapFile lotus = map_file("lotus", "lotus.glb", 600, 5);
  MapFile haven = map_file("haven", "haven.glb", 700, 6);
  MapFile bind = map_file("bind", "bind.glb", 900, 7);
  MapFile asc = map_file("asc", "asc.glb", 100, 8);
  // The catalog is given out of order, yet rows come out sorted by slug, with "asc" before
  // "ascent".
  use_catalog({&split, &ascent_a, &breeze, &lotus, &haven, &bind, &ascent_b, &asc});

  put(dirs.shipped, ascent_a);                                 // only shipped, exact sizes
  put(dirs.shipped, ascent_b);
  put(dirs.cache, breeze);                                     // valid twice
  put(dirs.installed, breeze);
  Bytes short_copy(split.content.begin(), split.content.end() - 1);
  put(dirs.cache, split, short_copy);                          // one byte short, nowhere else
  put(dirs.installed, lotus, lotus.damaged());                 // right size, wrong content
  std::filesystem::create_directories(in(dirs.cache, haven));  // a directory named like the file
  test::write_bytes(root / "elsewhere.glb", bind.content);
  std::filesystem::create_directories(dirs.installed);
  std::filesystem::create_symlink(root / "elsewhere.glb", in(dirs.installed, bind));

  // An asset is present when some directory holds a regular file of exactly byteLength bytes;
  // content is not checked, so damaged lotus counts. storedBytes sums every matching stored file:
  // breeze's two copies give 3000, and split's short copy adds 799 without being present. The
  // haven directory and the bind symlink count nowhere. The last three values are the cache,
  // installed and shipped totals.
  const LibrarySummary expected{
      {
          {"asc", 1, 0, 100, 0},
          {"ascent", 2, 2, 3000, 3000},
          {"bind", 1, 0, 900, 0},
          {"breeze", 1, 1, 1500, 3000},
          {"haven", 1, 0, 700, 0},
          {"lotus", 1, 1, 600, 600},
          {"split", 1, 0, 800, 799},
      },
      1500 + 799,
      1500 + 600,
      3000,
  };
  EXPECT_EQ(scan_map_library(*assets), expected);
}

TEST_F(Listing, MissingDirectoriesCountAsEmpty) {
  MapFile ascent = map_file("ascent", "ascent.glb", 100);
  use_catalog({&ascent});
  // With no directory on disk, each row shows nothing present and every total is zero.
  const LibrarySummary expected{{{"ascent", 1, 0, 100, 0}}, 0, 0, 0};
  EXPECT_EQ(scan_map_library(*assets), expected);
}

TEST_F(Listing, TheAnswerIsCompactJsonWithKeysInTheirOrder) {
  // The largest u64 is written as its full decimal value, not in a floating-point form.
  const LibrarySummary summary{{{"ascent", 2, 1, 3000, 18446744073709551615u}, {"split", 1, 0, 12, 0}}, 7, 8, 9};
  EXPECT_EQ(library_summary_json(summary),
            R"({"maps":[{"slug":"ascent","assets":2,"present":1,"bytes":3000,"storedBytes":18446744073709551615},)"
            R"({"slug":"split","assets":1,"present":0,"bytes":12,"storedBytes":0}],)"
            R"("cacheBytes":7,"installedBytes":8,"bundledBytes":9})");
}

}  // namespace
}  // namespace tolvenmark::map_assets
