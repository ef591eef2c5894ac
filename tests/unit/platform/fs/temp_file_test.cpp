/*
 * Checks `random_alnum` and `TempFile`. A temporary file is created in a given directory with a
 * prefix, random part and suffix, written in pieces, optionally synced, and then either persisted
 * over a target or removed when the object is dropped. The tests check the name shape and
 * permissions, a full replacement on persist, cleanup after a move or a failed persist, and that
 * creation errors name the directory.
 */
#include "platform/fs/temp_file.h"

#include "platform/fs/random_name.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace tolvenmark::fs {
namespace {

using test::read_text;
using test::TempDir;

// Sorted so the comparisons do not depend on the order the directory is listed in.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

TEST(RandomAlnum, SixLettersOrDigitsThatVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = random_alnum();
    ASSERT_EQ(name.size(), 6u);
    for (char c : name) ASSERT_TRUE(is_alnum_ascii(c)) << name;
    seen.insert(name);
  }
  // Allows a few repeats among 200 random names while still showing the names vary.
  EXPECT_GT(seen.size(), 190u);
  EXPECT_EQ(random_alnum(40).size(), 40u);
}

TEST(TempFile, NamedByPrefixRandomPartAndSuffix) {
  TempDir dir;
  auto temp = TempFile::create(dir.path(), "map-", ".part");
  ASSERT_TRUE(temp.has_value()) << temp.error();
  const std::string name = temp->path().filename().string();
  // 4 for "map-", 6 for the random part, 5 for ".part".
  ASSERT_EQ(name.size(), 4u + 6u + 5u);
  EXPECT_TRUE(name.starts_with("map-"));
  EXPECT_TRUE(name.ends_with(".part"));
  for (char c : name.substr(4, 6)) EXPECT_TRUE(is_alnum_ascii(c)) << name;
  EXPECT_EQ(temp->path().parent_path(), dir.path());

  struct stat info {};
  ASSERT_EQ(::stat(temp->path().c_str(), &info), 0);
  // 0133 covers the owner's execute bit and the group's and others' write and execute bits; none
  // may be set.
  EXPECT_EQ(info.st_mode & 0133, 0u) << "no execute bits, no write for group or others";
}

TEST(TempFile, PersistReplacesTheTargetWithTheWholeContent) {
  TempDir dir;
  // The old content is longer, so any leftover tail would show that persist did not replace the
  // whole file.
  const auto target = dir.write("catalog.json", "old content that is longer than the new one");
  std::filesystem::path temp_path;
  {
    auto temp = TempFile::create(dir.path(), ".tmp");
    ASSERT_TRUE(temp.has_value()) << temp.error();
    temp_path = temp->path();
    ASSERT_TRUE(temp->write(std::string_view("[{\"path\":")).has_value());
    const std::vector<std::uint8_t> rest = {'1', ']'};
    ASSERT_TRUE(temp->write(rest).has_value());
    ASSERT_TRUE(temp->sync().has_value());
    auto persisted = temp->persist(target);
    ASSERT_TRUE(persisted.has_value()) << persisted.error();
    EXPECT_TRUE(temp->persisted());
    // After persisting, the object reports the target as its path.
    EXPECT_EQ(temp->path(), target);
  }
  EXPECT_EQ(read_text(target), "[{\"path\":1]");
  EXPECT_FALSE(std::filesystem::exists(temp_path));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"catalog.json"});
}

TEST(TempFile, DroppedWithoutPersistLeavesNothing) {
  TempDir dir;
  {
    auto temp = TempFile::create(dir.path(), ".tmp");
    ASSERT_TRUE(temp.has_value());
    ASSERT_TRUE(temp->write(std::string_view("half written")).has_value());
    // Moving hands the clean-up to the new owner; the moved-from object must not remove anything.
    TempFile moved = std::move(*temp);
    EXPECT_TRUE(std::filesystem::exists(moved.path()));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(TempFile, FailedPersistKeepsTargetAndStillCleansUp) {
  TempDir dir;
  // A non-empty directory at the target makes the rename fail while leaving the target in place.
  std::filesystem::create_directories(dir.path() / "object.glb" / "inside");
  {
    auto temp = TempFile::create(dir.path(), ".tmp");
    ASSERT_TRUE(temp.has_value());
    ASSERT_TRUE(temp->write(std::string_view("content")).has_value());
    auto persisted = temp->persist(dir.path() / "object.glb");
    ASSERT_FALSE(persisted.has_value());
    EXPECT_TRUE(persisted.error().starts_with("failed to persist temporary file: ")) << persisted.error();
    EXPECT_NE(persisted.error().find("object.glb"), std::string::npos) << persisted.error();
    EXPECT_FALSE(temp->persisted());
  }
  // The temporary file is removed when the object is dropped even though persist failed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"object.glb"});
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "object.glb" / "inside"));
}

TEST(TempFile, CreationFailureNamesTheDirectory) {
  TempDir dir;
  const auto file = dir.write("not-a-directory", "x");
  // Tries both a missing directory and a regular file used as the directory.
  for (const auto& where : {dir.path() / "missing", file}) {
    auto temp = TempFile::create(where, ".tmp");
    ASSERT_FALSE(temp.has_value()) << where;
    EXPECT_NE(temp.error().find(where.string()), std::string::npos) << temp.error();
  }
}

}  // namespace
}  // namespace tolvenmark::fs
