// Verification of stored copies and the metadata probes, against real files.
#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "src/map_assets/library/verify.h"
#include "tests/unit/map_assets/temp_dir.h"

namespace tolvenmark::map_assets {
namespace {

using testing::TempDir;
using testing::write_bytes;

// Content is 1000 bytes of 0x5a with byte 7 set to 1. The asset's path embeds the content's
// digest, and the asset records the digest and size.
struct StoredCopy : ::testing::Test {
  TempDir dir;
  Bytes content = Bytes(1000, 0x5a);
  Asset asset;

  void SetUp() override {
    // Changed before hashing, so the digest and size describe the final content.
    content[7] = 1;
    const auto digest = crypto::sha256_hex(content);
    asset = {"/maps/ascent/" + digest + "/a.glb", digest, content.size()};
  }
  // The location where the stored copy of `asset` lives under the temporary directory.
  std::filesystem::path object() const { return object_path(dir.path(), asset); }
};

TEST_F(StoredCopy, AGoodCopyYieldsItsContent) {
  write_bytes(object(), content);
  auto found = verify_cached_asset(object(), asset);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, content);
}

// Each case reuses the same object path, first removing whatever the previous case left there.
TEST_F(StoredCopy, AnythingButAGoodPlainFileYieldsNothing) {
  EXPECT_FALSE(verify_cached_asset(object(), asset)) << "missing";

  Bytes damaged = content;
  // Flipping one bit keeps the length at 1000, so only the digest comparison can reject this copy.
  damaged[500] ^= 1;
  write_bytes(object(), damaged);
  EXPECT_FALSE(verify_cached_asset(object(), asset)) << "one byte changed";

  Bytes longer = content;
  longer.push_back(0);
  write_bytes(object(), longer);
  EXPECT_FALSE(verify_cached_asset(object(), asset)) << "one byte longer";

  std::filesystem::remove(object());
  std::filesystem::create_directory(object());
  EXPECT_FALSE(verify_cached_asset(object(), asset)) << "a directory named like the object";

  std::filesystem::remove(object());
  write_bytes(dir / "good.bin", content);
  // The link's target holds exactly the right bytes, yet the copy must still be refused because
  // the object itself is not a plain file.
  std::filesystem::create_symlink(dir / "good.bin", object());
  EXPECT_FALSE(verify_cached_asset(object(), asset)) << "a link to a good copy";
}

TEST_F(StoredCopy, PlainFileLengthDoesNotFollowLinks) {
  write_bytes(dir / "file", content);
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(plain_file_len(dir / "file"), 1000u);
  EXPECT_EQ(plain_file_len(dir / "link"), std::nullopt);
  EXPECT_EQ(plain_file_len(dir / "sub"), std::nullopt);
  EXPECT_EQ(plain_file_len(dir / "missing"), std::nullopt);
}

// Only the two plain files named with 64 lower-case characters plus ".glb" count: 100 + 20 = 120.
// The directory, the link, the upper-case name and the other names are skipped, and a missing
// directory sums to 0.
TEST_F(StoredCopy, SumCountsOnlyPlainObjectFiles) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), upper(64, 'A');
  write_bytes(dir / (a + ".glb"), Bytes(100));
  write_bytes(dir / (b + ".glb"), Bytes(20));
  std::filesystem::create_directory(dir / (c + ".glb"));                   // a directory
  std::filesystem::create_symlink(dir / (a + ".glb"), dir / (std::string(64, 'd') + ".glb"));  // a link
  write_bytes(dir / (upper + ".glb"), Bytes(1000));                       // upper-case name
  write_bytes(dir / "catalog.json", Bytes(1000));
  write_bytes(dir / "map-abcdef.part", Bytes(1000));
  EXPECT_EQ(sum_object_files(dir.path()), 120u);
  EXPECT_EQ(sum_object_files(dir / "missing"), 0u);
}

}  // namespace
}  // namespace tolvenmark::map_assets
