// Asset records as read, the built-in catalog, the upsert rule and "catalog.json".
#include <gtest/gtest.h>

#include "src/map_assets/asset_json.h"
#include "src/map_assets/catalog/builtin_catalog_text.h"
#include "src/map_assets/catalog/catalog.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::map_assets {
namespace {

using test::TempDir;

// A digest of 64 repeated characters. The letters used below ('a' to 'e') keep it lowercase hex,
// so records pass the route rule.
std::string digest_of(char c) { return std::string(64, c); }

// Builds a route-form record whose path digest equals sha256, so the slug and file name decide
// whether it is valid.
Asset asset_of(std::string slug, std::string file, char digest = 'a', std::uint64_t length = 1000) {
  return {"/maps/" + slug + "/" + digest_of(digest) + "/" + file, digest_of(digest), length};
}

TEST(AssetReader, ReadsBothFormsAndRefusesAnythingElse) {
  const std::string d = digest_of('a');
  const std::string path = "/maps/x/" + d + "/x.glb";
  // The object form is read with its keys in any order.
  auto object = parse_asset(R"({"byteLength":12,"sha256":")" + d + R"(","path":")" + path + R"("})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (Asset{path, d, 12}));
  // The positional form is [path, sha256, byteLength]. 18446744073709551615 is the largest u64, so
  // the length is read over the full 64-bit range.
  auto sequence = parse_asset(R"([")" + path + R"(",")" + d + R"(",18446744073709551615])");
  ASSERT_TRUE(sequence) << sequence.error();
  EXPECT_EQ(sequence->byteLength, 18446744073709551615ull);

  struct Refused {
    const char* what;
    std::string json;
    const char* says;
  };
  // Each refusal checks only that the error text contains the given fragment. Lengths that are
  // negative or fractional, and a number where a string belongs, are refused while reading rather
  // than later.
  const Refused refused[] = {
      {"a fourth key", R"({"path":"p","sha256":"s","byteLength":1,"extra":0})", "unknown field `extra`"},
      {"a repeated key", R"({"path":"p","path":"p","sha256":"s","byteLength":1})", "duplicate field `path`"},
      {"a missing key", R"({"path":"p","sha256":"s"})", "missing field `byteLength`"},
      {"four elements", R"(["p","s",1,2])", ""},  // the reader calls the extra element trailing
      {"two elements", R"(["p","s"])", "struct Asset with 3 elements"},
      {"a negative length", R"({"path":"p","sha256":"s","byteLength":-1})", "u64"},
      {"a fractional length", R"({"path":"p","sha256":"s","byteLength":1.5})", "u64"},
      {"a number for the path", R"({"path":1,"sha256":"s","byteLength":1})", "string"},
  };
  for (const auto& r : refused) {
    auto read = parse_asset(r.json);
    ASSERT_FALSE(read) << r.what;
    // find("") returns 0, so the empty fragment of the four-element case only checks that the read
    // failed.
    EXPECT_NE(read.error().find(r.says), std::string::npos) << r.what << ": " << read.error();
  }
}

TEST(BuiltinCatalog, HoldsTheReleasesTwentyTwoFiles) {
  // The compiled-in text must equal the release's catalog file byte for byte, and its size of 4588
  // bytes is pinned as well.
  EXPECT_EQ(builtin_catalog_text(), test::read_text(TOLVENMARK_SOURCE_DIR "/dist/map-catalog.json"));
  EXPECT_EQ(builtin_catalog_text().size(), 4588u);
  auto catalog = builtin_catalog();
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->size(), 22u);
  // Eleven slugs, each owning two consecutive entries. i / 2 picks the slug, and i % 2 says
  // whether the file name ends in "-collision.glb" (odd indices) or not (even indices).
  const char* slugs[] = {"ascent", "split", "breeze", "lotus",  "haven", "sunset",
                         "summit", "fracture", "pearl", "icebox", "abyss"};
  for (std::size_t i = 0; i < 22; ++i) {
    const auto& entry = (*catalog)[i];
    EXPECT_EQ(asset_slug(entry.path), slugs[i / 2]) << i;
    EXPECT_EQ(catalog_key(entry.path).second.ends_with("-collision.glb"), i % 2 == 1) << entry.path;
    EXPECT_TRUE(validate_asset_route(entry));
  }
  // Entry 16 is the first file of the ninth slug, "pearl", and its pinned length catches any
  // change to the built-in list.
  EXPECT_EQ((*catalog)[16].byteLength, 53'060'580u);
}

TEST(BuiltinCatalog, KeepsOnlyValidEntriesAndRefusesBrokenText) {
  // An entry that fails the route rule ("Bad" has an upper-case letter) is dropped, and the rest
  // of the list is kept.
  auto kept = catalog_from_text("[" + asset_json(asset_of("a", "a.glb")) + "," +
                                asset_json(asset_of("Bad", "b.glb")) + "]");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  // Only text that cannot be read at all makes the whole call fail, with a fixed message.
  auto broken = catalog_from_text("[{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "构建地图目录无效");
}

// Entries are keyed by catalog_key, which is slug plus file name. An identical record returns
// false and changes nothing. The same key with a new digest or length is replaced in place and
// returns true. A new key is appended at the end.
TEST(UpsertCatalogEntry, KeysBySlugAndFileName) {
  std::vector<Asset> catalog{asset_of("a", "a.glb", 'a'), asset_of("b", "b.glb", 'b')};
  EXPECT_FALSE(upsert_catalog_entry(catalog, asset_of("a", "a.glb", 'a'))) << "identical";

  EXPECT_TRUE(upsert_catalog_entry(catalog, asset_of("a", "a.glb", 'c', 2000))) << "new build of a file";
  EXPECT_EQ(catalog[0], asset_of("a", "a.glb", 'c', 2000));
  EXPECT_EQ(catalog.size(), 2u);

  EXPECT_TRUE(upsert_catalog_entry(catalog, asset_of("a", "other.glb", 'a'))) << "new file name";
  EXPECT_EQ(catalog.back(), asset_of("a", "other.glb", 'a'));

  std::vector<Asset> full;
  // 512 entries fill the catalog. A new key is then refused and returns false, but replacing an
  // existing key still works because the size does not grow.
  for (int i = 0; i < 512; ++i) full.push_back(asset_of("m", "f" + std::to_string(i) + ".glb"));
  EXPECT_FALSE(upsert_catalog_entry(full, asset_of("m", "new.glb"))) << "no room";
  EXPECT_EQ(full.size(), 512u);
  EXPECT_TRUE(upsert_catalog_entry(full, asset_of("m", "f3.glb", 'b'))) << "replacing needs no room";
}

// Each test gets a fresh temporary directory, a catalog path inside it, and a two-entry built-in
// list that merges change.
struct RememberedCatalog : ::testing::Test {
  TempDir dir;
  std::filesystem::path file = dir / "catalog.json";
  std::vector<Asset> builtin{asset_of("ascent", "ascent-visual.glb", 'a'), asset_of("split", "split.glb", 'b')};
};

TEST_F(RememberedCatalog, SavesTheCompactForm) {
  // Missing parent directories ("deeper") are created. The file holds the compact array of
  // asset_json records, and no temporary file is left beside it.
  write_catalog_file(dir / "deeper" / "catalog.json", builtin).value();
  EXPECT_EQ(test::read_text(dir / "deeper" / "catalog.json"),
            "[" + asset_json(builtin[0]) + "," + asset_json(builtin[1]) + "]");
  EXPECT_EQ(test::names_in(dir / "deeper"), std::vector<std::string>{"catalog.json"});
}

TEST_F(RememberedCatalog, AFailedSaveLeavesWhatWasThereAndNoTemporaryFile) {
  // A directory standing at the target path makes the write fail. save_catalog reports the same
  // failure without throwing, and the directory with its content survives.
  std::filesystem::create_directories(file / "occupied");
  EXPECT_FALSE(write_catalog_file(file, builtin));
  save_catalog(file, builtin);  // reports on standard error only
  EXPECT_TRUE(std::filesystem::is_directory(file / "occupied"));
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"catalog.json"});
}

TEST_F(RememberedCatalog, ARememberedBuildReplacesTheBuiltInEntryInPlace) {
  // The remembered build of "ascent-visual.glb" replaces the built-in entry at index 0, and the
  // new "corrode" key is appended after the existing entries.
  test::write_text(file, catalog_file_text(std::vector<Asset>{asset_of("ascent", "ascent-visual.glb", 'c', 99),
                                               asset_of("corrode", "corrode.glb", 'd')}));
  merge_remembered_catalog(file, builtin);
  ASSERT_EQ(builtin.size(), 3u);
  EXPECT_EQ(builtin[0], asset_of("ascent", "ascent-visual.glb", 'c', 99));
  EXPECT_EQ(builtin[2], asset_of("corrode", "corrode.glb", 'd'));
}

TEST_F(RememberedCatalog, TheSizeLimitIsOneMebibyte) {
  const std::string record = catalog_file_text(std::vector<Asset>{asset_of("corrode", "corrode.glb", 'd')});
  // A file of exactly 1,048,576 bytes is merged and adds one entry. One byte more is ignored
  // whole, and the two built-in entries stay.
  for (std::uint64_t length : {std::uint64_t{1'048'576}, std::uint64_t{1'048'577}}) {
    std::string text = record;
    // Padding with spaces brings the file to the exact byte count being tested.
    text.append(length - text.size(), ' ');  // trailing whitespace keeps it valid JSON
    test::write_text(file, text);
    auto catalog = builtin;
    merge_remembered_catalog(file, catalog);
    EXPECT_EQ(catalog.size(), length == 1'048'576 ? 3u : 2u) << length;
  }
}

TEST_F(RememberedCatalog, OnlyTheFirst512ElementsAreConsidered) {
  // The only valid record sits at index 512, past the first 512 elements, so it is never merged.
  std::vector<Asset> remembered(512, asset_of("Bad", "x.glb"));
  remembered.push_back(asset_of("corrode", "corrode.glb", 'd'));
  test::write_text(file, catalog_file_text(remembered));
  merge_remembered_catalog(file, builtin);
  EXPECT_EQ(builtin.size(), 2u);
}

TEST_F(RememberedCatalog, AnyFaultDiscardsTheWholeFile) {
  const std::string good = asset_json(asset_of("corrode", "corrode.glb", 'd'));
  // Each text starts with a valid record. A fault later in the file still leaves the list exactly
  // as it was, so nothing is merged piecemeal.
  const std::string texts[] = {
      "[" + good + R"(,{"path":"p","sha256":"s","byteLength":1,"extra":1}])",  // an extra key
      "[" + good + ",3]",                                                       // not a record
      "{" + good.substr(1),                                                     // not a list
      "[" + good + "] x",                                                       // trailing text
  };
  for (const auto& text : texts) {
    test::write_text(file, text);
    auto catalog = builtin;
    merge_remembered_catalog(file, catalog);
    EXPECT_EQ(catalog, builtin) << text;
  }
  std::filesystem::remove(file);
  // A missing file is not an error and leaves the list unchanged.
  merge_remembered_catalog(file, builtin);
  EXPECT_EQ(builtin.size(), 2u) << "missing file";
}

}  // namespace
}  // namespace tolvenmark::map_assets
