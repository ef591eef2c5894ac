// Choosing the profile at start and writing the request for a temporary one, on real directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/fs/random_name.h"
#include "src/recovery/profile.h"

namespace tolvenmark::recovery {
namespace {

// Each test works in its own randomly named directory under the system temporary directory, which
// TearDown removes with everything in it.
class ProfileChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tolvenmark-profile-" + fs::random_alnum());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path marker() const { return dir / kFreshProfileMarker; }
  // The error_code overload yields the end iterator when the profiles directory is missing or
  // cannot be read, so the count is 0 rather than an exception.
  std::size_t profile_count() const {
    std::error_code ignored;
    auto it = std::filesystem::directory_iterator(dir / kProfilesDirName, ignored);
    return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator{}));
  }

  std::filesystem::path dir;
};

// With no marker, choose_profile gives the ordinary profile and creates no profiles directory; a
// failed data-directory result is also not counted as a preparation failure.
TEST_F(ProfileChoice, WithoutAMarkerTheOrdinaryProfileIsUsedAndNothingIsCreated) {
  auto chosen = choose_profile(dir);
  EXPECT_FALSE(chosen.profile.data_directory);
  EXPECT_FALSE(chosen.preparation_failed);
  EXPECT_FALSE(std::filesystem::exists(dir / kProfilesDirName));
  EXPECT_FALSE(choose_profile(fail("no local data directory")).preparation_failed);
}

// One marker yields exactly one new directory under the profiles directory and is removed, so the
// next choice is the ordinary profile again and the count stays at 1.
TEST_F(ProfileChoice, AMarkerIsConsumedForOneNewDirectory) {
  ASSERT_TRUE(write_fresh_profile_marker(dir));
  auto chosen = choose_profile(dir);
  ASSERT_TRUE(chosen.profile.data_directory);
  EXPECT_FALSE(chosen.preparation_failed);
  EXPECT_EQ(chosen.profile.data_directory->parent_path(), dir / kProfilesDirName);
  EXPECT_TRUE(std::filesystem::is_directory(*chosen.profile.data_directory));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_FALSE(choose_profile(dir).profile.data_directory);
  EXPECT_EQ(profile_count(), 1u);
}

// exists() follows links and a dangling one reads as absent, so symlink_status is used to show
// that the link itself counted as a marker and was removed.
TEST_F(ProfileChoice, ASymlinkMarkerCountsEvenWhenItsTargetIsGone) {
  std::filesystem::create_symlink(dir / "nowhere", marker());
  auto chosen = choose_profile(dir);
  EXPECT_TRUE(chosen.profile.data_directory);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(marker())));
}

// In both cases the ordinary profile is chosen with preparation_failed set and the marker still
// present; only the directory case leaves one made profile directory behind.
TEST_F(ProfileChoice, FailuresLeaveTheOrdinaryProfile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t directories_left;
  };
  const std::vector<Case> cases{
      // A marker that cannot be removed: the directory made for it stays unused.
      {"MarkerIsADirectory", [&] { std::filesystem::create_directories(marker() / "inside"); }, 1},
      {"ProfilesIsAFile",
       [&] {
         ASSERT_TRUE(write_fresh_profile_marker(dir));
         std::ofstream(dir / kProfilesDirName) << "a file";
       },
       0},
  };
  for (const auto& c : cases) {
    // The directory is rebuilt for each case so leftovers from the previous case cannot change the
    // outcome.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.arrange();
    auto chosen = choose_profile(dir);
    EXPECT_FALSE(chosen.profile.data_directory) << c.name;
    EXPECT_TRUE(chosen.preparation_failed) << c.name;
    EXPECT_EQ(profile_count(), c.directories_left) << c.name;
    EXPECT_TRUE(std::filesystem::exists(marker())) << c.name;
  }
}

// The marker holds exactly "1", so an earlier, longer content is truncated; the path through ".."
// still names the same directory.
TEST_F(ProfileChoice, TheMarkerHoldsOneAndReplacesEarlierContent) {
  std::ofstream(marker()) << "something longer";
  ASSERT_TRUE(write_fresh_profile_marker(dir / ".." / dir.filename()));
  std::ifstream in(marker(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");

  // The directory is created with its parents.
  ASSERT_TRUE(write_fresh_profile_marker(dir / "a" / "b"));
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / kFreshProfileMarker));
}

// Three failures: a parent that is a plain file, a marker path already taken by a directory, and
// no data directory at all.
TEST_F(ProfileChoice, AMarkerThatCannotBeWrittenIsAnError) {
  std::ofstream(dir / "plain") << "a file where a directory should be";
  EXPECT_FALSE(write_fresh_profile_marker(dir / "plain" / "data"));
  std::filesystem::create_directory(marker());
  EXPECT_FALSE(write_fresh_profile_marker(dir));
  EXPECT_FALSE(write_fresh_profile_marker(fail("no local data directory")));
}

}  // namespace
}  // namespace tolvenmark::recovery
