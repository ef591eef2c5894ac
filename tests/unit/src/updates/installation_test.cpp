// The start-up clean-up of an installation: the release directories that no link names go, by
// name from the releases directory only, unless a client runs from one or an installer is at work;
// the files of an installation made in place go once the launcher leads into a release, and
// nothing outside the installation moves whatever a link or an old file list says.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/installation.h"
#include "platform/fs/random_name.h"
#include "src/updates/installation.h"

namespace tolvenmark::updates {
namespace {

namespace stdfs = std::filesystem;

class CleanInstallation : public ::testing::Test {
 public:
  void SetUp() override {
    top = stdfs::temp_directory_path() / ("installation-test-" + fs::random_alnum());
    prefix = top / "prefix";
    installation = prefix / "lib" / "tolvenmark";
    release("0.0.4-Named1");
    stdfs::create_directory_symlink("releases/0.0.4-Named1", installation / "current");
    std::ofstream(installation / "lock");
    stdfs::create_directories(prefix / "bin");
    stdfs::create_symlink(installation / "current" / "bin" / "tolvenmark", prefix / "bin" / "tolvenmark");
    // What belongs to the user beside the installation.
    stdfs::create_directories(top / "outside" / "keep");
    std::ofstream(top / "outside" / "keep" / "file") << "the user's";
    std::ofstream(prefix / "bin" / "other-tool") << "the user's";
  }
  void TearDown() override {
    for (int fd : held) ::close(fd);
    std::error_code ignored;
    stdfs::remove_all(top, ignored);
  }

  stdfs::path release(const std::string& name) {
    const auto directory = installation / "releases" / name;
    stdfs::create_directories(directory / "bin");
    stdfs::create_directories(directory / "share" / "tolvenmark");
    std::ofstream(directory / "bin" / "tolvenmark") << "client " << name;
    return directory;
  }
  // An exclusive lock of another holder on `path`.
  void lock_elsewhere(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    held.push_back(fd);
  }
  bool user_files_untouched() const {
    return stdfs::exists(top / "outside" / "keep" / "file") && stdfs::exists(prefix / "bin" / "other-tool");
  }

  stdfs::path top, prefix, installation;
  std::vector<int> held;
};

TEST_F(CleanInstallation, ReleasesNoLinkNamesGoTheNamedOneStays) {
  release("0.0.3-Old123");
  release("0.0.5-Killed");
  // Links a kill left where the installer stages them.
  stdfs::create_directory_symlink("releases/0.0.5-Killed", installation / ".current.new");
  stdfs::create_symlink(installation / "current" / "bin" / "tolvenmark", prefix / "bin" / ".tolvenmark.tolvenmark-new");
  const auto cleaned = clean_installation(prefix);
  EXPECT_EQ(cleaned.releases_removed, 2);
  EXPECT_TRUE(stdfs::exists(installation / "releases" / "0.0.4-Named1" / "bin" / "tolvenmark"));
  EXPECT_FALSE(stdfs::exists(installation / "releases" / "0.0.3-Old123"));
  EXPECT_FALSE(stdfs::exists(installation / "releases" / "0.0.5-Killed"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(installation / ".current.new")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(prefix / "bin" / ".tolvenmark.tolvenmark-new")));
  EXPECT_TRUE(user_files_untouched());
}

TEST_F(CleanInstallation, WhatMustStayStays) {
  struct Case {
    const char* name;
    std::function<void(CleanInstallation&)> make;
    stdfs::path kept;  // relative to the top directory
  };
  const std::vector<Case> cases{
      {"a release a client runs from",
       [](CleanInstallation& t) {
         t.release("0.0.3-Runs12");
         hold_running_release(t.installation / "releases" / "0.0.3-Runs12" / "bin" / "tolvenmark");
       },
       "prefix/lib/tolvenmark/releases/0.0.3-Runs12/bin/tolvenmark"},
      {"every release while an installer holds the lock",
       [](CleanInstallation& t) {
         t.release("0.0.5-Unpack");
         t.lock_elsewhere(t.installation / "lock");
       },
       "prefix/lib/tolvenmark/releases/0.0.5-Unpack/bin/tolvenmark"},
      {"a directory a link in the releases directory leads to",
       [](CleanInstallation& t) {
         stdfs::create_directory_symlink(t.top / "outside" / "keep", t.installation / "releases" / "0.0.2-Linked");
       },
       "outside/keep/file"},
      {"the in-place files while the launcher is still the old client",
       [](CleanInstallation& t) {
         stdfs::remove(t.prefix / "bin" / "tolvenmark");
         std::ofstream(t.prefix / "bin" / "tolvenmark") << "client 0.0.3 in place";
         stdfs::create_directories(t.prefix / "share" / "tolvenmark" / "map-assets");
         std::ofstream(t.prefix / "share" / "tolvenmark" / "map-assets" / "manifest.json") << "{}";
       },
       "prefix/share/tolvenmark/map-assets/manifest.json"},
  };
  for (const auto& c : cases) {
    TearDown();
    held.clear();
    SetUp();
    c.make(*this);
    (void)clean_installation(prefix);
    EXPECT_TRUE(stdfs::exists(top / c.kept)) << c.name;
    EXPECT_TRUE(stdfs::exists(installation / "releases" / "0.0.4-Named1" / "bin" / "tolvenmark")) << c.name;
    EXPECT_TRUE(user_files_untouched()) << c.name;
  }
}

// An installation of files in place taken over: once the launcher leads into a release, the old
// resource and web-process directories go, and an old file list that names whole directories
// makes nothing else go.
TEST_F(CleanInstallation, TheFilesOfAnInstallationInPlaceGoOnceTheLauncherLeadsIntoARelease) {
  stdfs::create_directories(prefix / "share" / "tolvenmark" / "map-assets");
  std::ofstream(prefix / "share" / "tolvenmark" / "installed-files") << "bin\nshare\nlib\n../outside\n";
  stdfs::create_directories(installation / "web-process");
  std::ofstream(installation / "web-process" / "libtolvenmark_web_process.so") << "old";
  stdfs::create_directories(prefix / "share" / "other");
  std::ofstream(prefix / "share" / "other" / "file") << "the user's";

  EXPECT_TRUE(clean_installation(prefix).in_place_files);
  EXPECT_FALSE(stdfs::exists(prefix / "share" / "tolvenmark"));
  EXPECT_FALSE(stdfs::exists(installation / "web-process"));
  EXPECT_TRUE(stdfs::exists(prefix / "share" / "other" / "file"));
  EXPECT_TRUE(stdfs::exists(prefix / "bin" / "tolvenmark"));
  EXPECT_TRUE(user_files_untouched());
  EXPECT_FALSE(clean_installation(prefix).in_place_files);
}

TEST(InstallationLayout, AProgramInAReleaseBelongsToThePrefixAboveIt) {
  const stdfs::path program = "/home/u/.local/lib/tolvenmark/releases/0.0.4-AbC123/bin/tolvenmark";
  EXPECT_EQ(fs::prefix_of_program(program), "/home/u/.local");
  EXPECT_EQ(fs::release_of_program(program), "/home/u/.local/lib/tolvenmark/releases/0.0.4-AbC123");
  // The build tree, or an installation in place: the parent of the program's directory.
  EXPECT_EQ(fs::prefix_of_program("/opt/t/bin/tolvenmark"), "/opt/t");
  EXPECT_FALSE(fs::release_of_program("/opt/t/bin/tolvenmark"));
  EXPECT_FALSE(fs::release_of_program("/x/lib/other/releases/r/bin/tolvenmark"));
  // Without a launcher there, the program starts itself.
  EXPECT_EQ(fs::launcher_of_program(program), program);
}

}  // namespace
}  // namespace tolvenmark::updates
