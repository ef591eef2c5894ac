// What an earlier version left in another directory is moved into the new one entry by entry: the
// entries asked for, of this user, never through a link and never over what is there; nothing is
// removed, and a second look moves nothing more.
#include "platform/fs/earlier_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tolvenmark::fs {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::write_text;

// SetUp leaves two entries that are asked for and `notes.txt`, which is not. "databases" is asked
// for but never created, so `move` counts only what it actually moved.
class MoveEarlierEntries : public ::testing::Test {
 public:
  void SetUp() override {
    write_text(from() / "localstorage" / "site.localstorage", "visits 3");
    write_text(from() / "hsts-storage.sqlite", "hsts");
    write_text(from() / "notes.txt", "the user's");
  }
  stdfs::path from() const { return dir / "share" / "tolvenmark"; }
  stdfs::path to() const { return dir / "share" / "com.tolvenmark.desktop" / "webview"; }
  int move() const { return move_earlier_entries(from(), to(), {"localstorage", "hsts-storage.sqlite", "databases"}); }

  test::TempDir dir{"earlier-data-"};
};

TEST_F(MoveEarlierEntries, TheEntriesAskedForMoveOnceIntoAPrivateDirectoryAndTheRestStays) {
  // Two, not three: the missing "databases" is skipped without error.
  EXPECT_EQ(move(), 2);
  EXPECT_EQ(read_text(to() / "localstorage" / "site.localstorage"), "visits 3");
  EXPECT_EQ(read_text(to() / "hsts-storage.sqlite"), "hsts");
  EXPECT_FALSE(stdfs::exists(from() / "localstorage"));
  EXPECT_EQ(read_text(from() / "notes.txt"), "the user's");
  EXPECT_FALSE(stdfs::exists(to() / "notes.txt"));
  // The new directory is created with owner-only permissions (0700).
  EXPECT_EQ(stdfs::status(to()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  // What the engine writes in the new place since is never replaced by what appears in the old one.
  write_text(to() / "localstorage" / "site.localstorage", "visits 4");
  write_text(to() / "hsts-storage.sqlite", "hsts now");
  write_text(from() / "localstorage" / "site.localstorage", "visits 1");
  write_text(from() / "hsts-storage.sqlite", "hsts before");
  // Each entry now exists in both places, so nothing moves and both sides keep their own content.
  EXPECT_EQ(move(), 0);
  EXPECT_EQ(read_text(to() / "localstorage" / "site.localstorage"), "visits 4");
  EXPECT_EQ(read_text(to() / "hsts-storage.sqlite"), "hsts now");
  EXPECT_EQ(read_text(from() / "localstorage" / "site.localstorage"), "visits 1");
  EXPECT_EQ(read_text(from() / "hsts-storage.sqlite"), "hsts before");
}

TEST_F(MoveEarlierEntries, NothingMovesThroughALinkOrOfAnotherUserAndNothingIsMadeForNothing) {
  struct Case {
    const char* name;
    std::function<void(MoveEarlierEntries&)> make;
    bool needs_root = false;
  };
  // Each case must leave the old tree untouched and must not even create the target directory.
  const std::vector<Case> cases{
      {"the old directory is a link",
       [](MoveEarlierEntries& t) {
         stdfs::rename(t.from(), t.dir / "elsewhere");
         stdfs::create_directory_symlink(t.dir / "elsewhere", t.from());
       }},
      {"the entries are links",
       [](MoveEarlierEntries& t) {
         stdfs::rename(t.from() / "localstorage", t.dir / "elsewhere");
         stdfs::create_directory_symlink(t.dir / "elsewhere", t.from() / "localstorage");
         stdfs::remove(t.from() / "hsts-storage.sqlite");
         stdfs::create_symlink(t.dir / "elsewhere" / "site.localstorage", t.from() / "hsts-storage.sqlite");
       }},
      {"the entries belong to another user",
       [](MoveEarlierEntries& t) {
         // 4242 is any uid other than the test user's; changing ownership needs root, hence
         // `needs_root`.
         ASSERT_EQ(::lchown((t.from() / "localstorage").c_str(), 4242, 4242), 0);
         ASSERT_EQ(::lchown((t.from() / "hsts-storage.sqlite").c_str(), 4242, 4242), 0);
       },
       true},
      {"the old directory belongs to another user",
       [](MoveEarlierEntries& t) { ASSERT_EQ(::lchown(t.from().c_str(), 4242, 4242), 0); }, true},
      {"there is no old directory", [](MoveEarlierEntries& t) { stdfs::remove_all(t.from()); }},
  };
  for (const auto& c : cases) {
    // Without root the ownership cases cannot be set up, so they are skipped rather than failed.
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    // Rebuilds the tree from scratch so one case's links or ownership do not carry into the next.
    stdfs::remove_all(dir.path());
    SetUp();
    c.make(*this);
    const auto before = test::names_in(from());
    EXPECT_EQ(move(), 0);
    EXPECT_EQ(test::names_in(from()), before);
    // `symlink_status` makes even a dangling link at the target count as created.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(to())));
  }
  // Through the links, nothing of what they lead to moved either.
  stdfs::remove_all(dir.path());
  SetUp();
  stdfs::rename(from(), dir / "elsewhere");
  stdfs::create_directory_symlink(dir / "elsewhere", from());
  EXPECT_EQ(move(), 0);
  EXPECT_EQ(read_text(dir / "elsewhere" / "localstorage" / "site.localstorage"), "visits 3");
}

// On another file system the entry is copied into place whole, and the original stays.
TEST_F(MoveEarlierEntries, AcrossFileSystemsTheEntryIsCopiedAndStays) {
  // The copying path is taken only when the target is on another device, so the test needs a
  // writable /dev/shm on a file system other than the scratch directory's.
  const stdfs::path shm = "/dev/shm";
  struct stat here {}, there {};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 || here.st_dev == there.st_dev ||
      ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second file system to move to";
  }
  // The process id keeps concurrent runs apart, and `remove_all` clears anything left by an
  // earlier run with the same id.
  const auto target = shm / ("earlier-data-" + std::to_string(::getpid()));
  stdfs::remove_all(target);
  EXPECT_EQ(move_earlier_entries(from(), target, {"localstorage"}), 1);
  EXPECT_EQ(read_text(target / "localstorage" / "site.localstorage"), "visits 3");
  EXPECT_EQ(read_text(from() / "localstorage" / "site.localstorage"), "visits 3");
  // Only the entry asked for is copied, without the other entries beside it.
  EXPECT_EQ(test::names_in(target), std::vector<std::string>{"localstorage"});
  stdfs::remove_all(target);
}

}  // namespace
}  // namespace tolvenmark::fs
