// Copying the shipped maps into the installed directory: the manifest's shape and values, which
// copies are written, which are left alone, and where a run stops.
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/map_assets/library/preserve.h"
#include "tests/unit/src/map_assets/library/store_fixture.h"

namespace tolvenmark::map_assets {
namespace {

using testing::map_file;
using testing::MapFile;

// The origin passed to every run; the manifest's origin must equal it byte for byte.
constexpr std::string_view kOrigin = "https://assets.tolvenmark.test";

// Writes one manifest entry in object form, with the same keys as an asset record.
std::string entry_json(const Asset& asset) {
  return fmt::format(R"({{"path":"{}","sha256":"{}","byteLength":{}}})", asset.path, asset.sha256, asset.byteLength);
}

struct Preservation : testing::StoreFixture {
  // Both files get different content seeds, so their digests differ.
  MapFile first = map_file("ascent", "ascent-visual.glb", 4000, 1);
  MapFile second = map_file("breeze", "breeze-visual.glb", 3000, 2);

  // The manifest sits beside the shipped directory, in its parent.
  std::filesystem::path manifest_file() const { return dirs.shipped.parent_path() / "manifest.json"; }
  void write_manifest(std::string_view text) { test::write_text(manifest_file(), text); }
  void write_manifest_of(std::initializer_list<const MapFile*> files) {
    std::string entries;
    for (const auto* file : files) entries += (entries.empty() ? "" : ",") + entry_json(file->asset);
    write_manifest(fmt::format(R"({{"schemaVersion":1,"origin":"{}","entries":[{}]}})", kOrigin, entries));
  }
  void ship_both() {
    put(dirs.shipped, first);
    put(dirs.shipped, second);
    write_manifest_of({&first, &second});
  }
  // Every run copies from the shipped directory into the installed one, checking the manifest
  // against kOrigin.
  Result<void> run() { return copy_shipped_maps(dirs.shipped, dirs.installed, kOrigin); }
};

TEST_F(Preservation, WithoutShippedMapsNothingIsReadOrCreated) {
  // With no shipped directory, the run succeeds without even creating the data directory.
  EXPECT_TRUE(run());
  EXPECT_FALSE(exists(root / "data"));
}

TEST_F(Preservation, AMissingManifestFailsWithTheSystemsText) {
  std::filesystem::create_directories(dirs.shipped);
  // With the shipped directory present but no manifest, the error is the system's text for ENOENT,
  // and the installed directory is never made.
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::strerror(ENOENT));
  EXPECT_FALSE(exists(dirs.installed));
}

TEST_F(Preservation, CopiesEveryShippedFileThatIsNotPreservedYet) {
  ship_both();
  ASSERT_TRUE(run());
  EXPECT_TRUE(holds_good_copy(dirs.installed, first));
  EXPECT_TRUE(holds_good_copy(dirs.installed, second));
  // Copies are written through temporary files, and none may remain after a successful run.
  EXPECT_FALSE(temp_files_in(dirs.installed));
}

// The manifest's shape and values, with one good shipped file behind every entry.
TEST_F(Preservation, ManifestForms) {
  // copied means the run succeeds and the copy is good. invalid means a readable manifest was
  // refused with kManifestInvalid. json_error means reading itself failed with the parser's
  // message, which names a line.
  enum class Expect { copied, invalid, json_error };
  const std::string entry = entry_json(first.asset);
  const std::string positional_entry =
      fmt::format(R"(["{}","{}",{}])", first.asset.path, first.asset.sha256, first.asset.byteLength);
  struct Case {
    std::string name;
    std::string manifest;
    Expect expect;
    std::string error_part = {};
  };
  // Both the object and positional forms are read, with any key order and surrounding whitespace,
  // and unknown keys are skipped at both levels. Refused with kManifestInvalid: a schemaVersion
  // other than 1, an origin differing in any byte, or an empty entries list. A non-integer or
  // negative version, a repeated or missing key, trailing text, or short positional arrays are
  // reading errors.
  const Case cases[] = {
      {"object form", fmt::format(R"({{"schemaVersion":1,"origin":"{}","entries":[{}]}})", kOrigin, entry),
       Expect::copied},
      {"keys in another order, whitespace around",
       fmt::format(" \n{{\"entries\":[{}],\"origin\":\"{}\",\"schemaVersion\":1}}\n", entry, kOrigin), Expect::copied},
      {"positional manifest and entries", fmt::format(R"([1,"{}",[{}]])", kOrigin, positional_entry), Expect::copied},
      {"unknown keys are skipped",
       fmt::format(R"({{"schemaVersion":1,"built":{{"by":"ci"}},"origin":"{}","entries":[{}]}})", kOrigin,
                   entry.substr(0, entry.size() - 1) + R"(,"mime":"model/gltf-binary"})"),
       Expect::copied},
      {"schema version 2", fmt::format(R"({{"schemaVersion":2,"origin":"{}","entries":[{}]}})", kOrigin, entry),
       Expect::invalid},
      {"origin with a trailing slash",
       fmt::format(R"({{"schemaVersion":1,"origin":"{}/","entries":[{}]}})", kOrigin, entry), Expect::invalid},
      {"origin in upper case",
       fmt::format(R"({{"schemaVersion":1,"origin":"HTTPS://ASSETS.TOLVENMARK.TEST","entries":[{}]}})", entry),
       Expect::invalid},
      {"no entries", fmt::format(R"({{"schemaVersion":1,"origin":"{}","entries":[]}})", kOrigin), Expect::invalid},
      {"schema version 1.0", fmt::format(R"({{"schemaVersion":1.0,"origin":"{}","entries":[{}]}})", kOrigin, entry),
       Expect::json_error, "u32"},
      {"schema version -1", fmt::format(R"({{"schemaVersion":-1,"origin":"{}","entries":[{}]}})", kOrigin, entry),
       Expect::json_error, "u32"},
      {"a key given twice",
       fmt::format(R"({{"schemaVersion":1,"schemaVersion":1,"origin":"{}","entries":[{}]}})", kOrigin, entry),
       Expect::json_error, "duplicate field"},
      {"a missing key", fmt::format(R"({{"schemaVersion":1,"entries":[{}]}})", entry), Expect::json_error,
       "missing field `origin`"},
      {"trailing text", fmt::format(R"({{"schemaVersion":1,"origin":"{}","entries":[{}]}} x)", kOrigin, entry),
       Expect::json_error, "trailing characters"},
      {"positional entry too short",
       fmt::format(R"([1,"{}",[["{}","{}"]]])", kOrigin, first.asset.path, first.asset.sha256), Expect::json_error,
       "struct Entry with 3 elements"},
      {"positional manifest too short", fmt::format(R"([1,"{}"])", kOrigin), Expect::json_error,
       "struct Manifest with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the data directory for every case makes the check that the installed directory was
    // never created meaningful.
    std::filesystem::remove_all(root / "data");
    put(dirs.shipped, first);
    write_manifest(c.manifest);
    auto result = run();
    switch (c.expect) {
      case Expect::copied:
        EXPECT_TRUE(result) << result.error();
        EXPECT_TRUE(holds_good_copy(dirs.installed, first));
        break;
      case Expect::invalid:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kManifestInvalid);
        EXPECT_FALSE(exists(dirs.installed)) << "checked before the directory is made";
        break;
      case Expect::json_error:
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("line"), std::string::npos) << result.error();
        EXPECT_FALSE(exists(dirs.installed));
        break;
    }
  }
}

TEST_F(Preservation, AnEntryThatFailsTheRouteRuleEndsTheRunAndKeepsEarlierCopies) {
  MapFile foreign = map_file("split", "split-visual.glb", 2000, 3);
  Asset mismatched = foreign.asset;
  // The path now carries the first file's digest, which differs from this entry's sha256, so the
  // route rule refuses it.
  mismatched.path = "/maps/split/" + first.asset.sha256 + "/split-visual.glb";
  put(dirs.shipped, first);
  put(dirs.shipped, foreign);
  put(dirs.shipped, second);
  write_manifest(fmt::format(R"({{"schemaVersion":1,"origin":"{}","entries":[{},{},{}]}})", kOrigin,
                             entry_json(first.asset), entry_json(mismatched), entry_json(second.asset)));
  // Entries are handled in order. The first is copied, the second stops the run with
  // kShippedPathInvalid, and the third is never reached.
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kShippedPathInvalid);
  EXPECT_TRUE(holds_good_copy(dirs.installed, first));
  EXPECT_FALSE(exists(in(dirs.installed, second))) << "entries after the bad one are not looked at";
}

TEST_F(Preservation, ValidCopiesAreNeverRewritten) {
  ship_both();
  ASSERT_TRUE(run());
  // Backdating both copies by 48 hours shows a second run leaves valid copies untouched, since
  // their times stay as set.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(in(dirs.installed, first), old_time);
  std::filesystem::last_write_time(in(dirs.installed, second), old_time);
  ASSERT_TRUE(run());
  EXPECT_EQ(std::filesystem::last_write_time(in(dirs.installed, first)), old_time);
  EXPECT_EQ(std::filesystem::last_write_time(in(dirs.installed, second)), old_time);
}

TEST_F(Preservation, ADamagedCopyIsReplacedAndStrayFilesStay) {
  ship_both();
  // A damaged installed copy is written over. A file no manifest entry names, and a non-map file,
  // are left as they are.
  put(dirs.installed, first, first.damaged());
  MapFile older = map_file("ascent", "ascent-old.glb", 1000, 9);
  put(dirs.installed, older);
  test::write_text(dirs.installed / "notes.txt", "kept");
  ASSERT_TRUE(run());
  EXPECT_TRUE(holds_good_copy(dirs.installed, first));
  EXPECT_TRUE(holds_good_copy(dirs.installed, older));
  EXPECT_EQ(test::read_text(dirs.installed / "notes.txt"), "kept");
}

TEST_F(Preservation, ADamagedShippedFileFailsOnlyWhenNoValidCopyIsPreserved) {
  ship_both();
  // A damaged shipped file fails with kShippedCheckFailed followed by its sha256, after the
  // earlier entry was already copied.
  put(dirs.shipped, second, second.damaged());
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string(kShippedCheckFailed) + second.asset.sha256);
  EXPECT_TRUE(holds_good_copy(dirs.installed, first)) << "the copy made before the failure stays";

  // Once a good copy is in the installed directory, the shipped file is not read, so removing it
  // still lets the run succeed.
  put(dirs.installed, second);
  std::filesystem::remove(in(dirs.shipped, second));
  EXPECT_TRUE(run()) << "a valid preserved copy does not need the shipped file";
}

TEST_F(Preservation, AnInstalledDirectoryThatCannotBeMadeFailsWithTheSystemsText) {
  ship_both();
  // A regular file where the store directory belongs makes directory creation fail. The run
  // returns the system's error text, which is non-empty and differs from kManifestInvalid.
  test::write_text(root / "data" / "map-assets-v1", "a file where the store directory belongs");
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_NE(result.error(), kManifestInvalid);
}

TEST_F(Preservation, APreservedCopyThatCannotBeReplacedCleansUp) {
  ship_both();
  // A directory at the copy's own path makes moving the temporary file into place fail. The error
  // then starts with the persist message, and the temporary file is removed.
  std::filesystem::create_directories(in(dirs.installed, first));  // a directory where the copy belongs
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to persist temporary file: ")) << result.error();
  EXPECT_FALSE(temp_files_in(dirs.installed));
}

}  // namespace
}  // namespace tolvenmark::map_assets
