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
#include <utility>
#include <vector>

#include "platform/crypto/sha256.h"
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
  void name_current(const stdfs::path& target) {
    stdfs::remove(installation / "current");
    stdfs::create_directory_symlink(target, installation / "current");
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
      {"the release a current with a trailing slash names",
       [](CleanInstallation& t) { t.name_current("releases/0.0.4-Named1/"); },
       "prefix/lib/tolvenmark/releases/0.0.4-Named1/bin/tolvenmark"},
      {"the release an absolute current names",
       [](CleanInstallation& t) { t.name_current(t.installation / "releases" / "0.0.4-Named1"); },
       "prefix/lib/tolvenmark/releases/0.0.4-Named1/bin/tolvenmark"},
      {"the release an absolute current names through a link",
       [](CleanInstallation& t) {
         stdfs::create_directory_symlink(t.prefix, t.top / "alias");
         t.name_current(t.top / "alias" / "lib" / "tolvenmark" / "releases" / "0.0.4-Named1" / "");
       },
       "prefix/lib/tolvenmark/releases/0.0.4-Named1/bin/tolvenmark"},
      {"what a linked releases directory leads to",
       [](CleanInstallation& t) {
         stdfs::rename(t.installation / "releases", t.top / "outside" / "releases");
         stdfs::create_directory_symlink(t.top / "outside" / "releases", t.installation / "releases");
         stdfs::create_directories(t.top / "outside" / "releases" / "home-of-another");
         std::ofstream(t.top / "outside" / "releases" / "home-of-another" / "file") << "theirs";
       },
       "outside/releases/home-of-another/file"},
      {"every release of an installation directory others may write",
       [](CleanInstallation& t) {
         t.release("0.0.3-Old123");
         stdfs::permissions(t.installation, stdfs::perms::all);
       },
       "prefix/lib/tolvenmark/releases/0.0.3-Old123/bin/tolvenmark"},
      {"every release of a releases directory others may write",
       [](CleanInstallation& t) {
         t.release("0.0.3-Old123");
         stdfs::permissions(t.installation / "releases", stdfs::perms::all);
       },
       "prefix/lib/tolvenmark/releases/0.0.3-Old123/bin/tolvenmark"},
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

// A link of another user on the way to the installation's directory or its lock: the clean-up
// removes nothing, wherever it leads.
TEST_F(CleanInstallation, ALinkOfAnotherUserOnTheWayIsNotFollowed) {
  if (::getuid() != 0) GTEST_SKIP() << "a link of another user needs root to be made";
  for (const auto* linked : {"lib/tolvenmark", "lib/tolvenmark/lock"}) {
    SCOPED_TRACE(linked);
    TearDown();
    held.clear();
    SetUp();
    release("0.0.3-Old123");
    const auto link = prefix / linked;
    const auto target = top / "outside" / "target";
    stdfs::rename(link, target);
    stdfs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
    EXPECT_EQ(clean_installation(prefix).releases_removed, 0);
    EXPECT_TRUE(stdfs::exists(installation / "releases" / "0.0.3-Old123" / "bin" / "tolvenmark"));
  }
}

// An installation of files in place taken over: once the launcher leads into a release, of the old
// resource and web-process directories the files that installer wrote go, each known by its
// content, and then the directories once they are empty. Whatever else lies there stays, with
// the directories that hold it, and an old file list that names whole directories moves nothing.
class InPlaceFiles : public CleanInstallation {
 public:
  void SetUp() override {
    CleanInstallation::SetUp();
    const auto named = installation / "releases" / "0.0.4-Named1";
    for (const auto& [path, content] : shipped) {
      stdfs::create_directories((named / path).parent_path());
      std::ofstream(named / path) << content;
    }
    // What the installer of files in place wrote for that release, and a map of an older one.
    for (const auto& [path, content] : shipped) {
      if (path == "bin/tolvenmark") continue;
      stdfs::create_directories((prefix / path).parent_path());
      std::ofstream(prefix / path) << content;
    }
    std::ofstream(prefix / "share" / "tolvenmark" / "installed-files")
        << "bin/tolvenmark\nlib/tolvenmark/web-process/libtolvenmark_web_process.so\n";
    std::ofstream(prefix / older_map) << "an older map";
    stdfs::create_directories(prefix / "share" / "other");
    std::ofstream(prefix / "share" / "other" / "file") << "the user's";
  }

  const std::vector<std::pair<std::string, std::string>> shipped{
      {"bin/tolvenmark", "client 0.0.4-Named1"},
      {"lib/tolvenmark/web-process/libtolvenmark_web_process.so", "extension"},
      {"share/tolvenmark/map-assets/manifest.json", R"({"entries":[]})"},
      {"share/tolvenmark/map-assets/objects/" + crypto::sha256_hex("a map") + ".glb", "a map"},
  };
  const stdfs::path older_map = "share/tolvenmark/map-assets/objects/" + crypto::sha256_hex("an older map") + ".glb";
};

TEST_F(InPlaceFiles, WhatThatInstallerWroteGoesAndTheEmptyDirectoriesWithIt) {
  EXPECT_TRUE(clean_installation(prefix).in_place_files);
  EXPECT_FALSE(stdfs::exists(prefix / "share" / "tolvenmark"));
  EXPECT_FALSE(stdfs::exists(installation / "web-process"));
  EXPECT_TRUE(stdfs::exists(prefix / "share" / "other" / "file"));
  EXPECT_TRUE(stdfs::exists(installation / "releases" / "0.0.4-Named1" / shipped[3].first));
  EXPECT_TRUE(user_files_untouched());
  EXPECT_FALSE(clean_installation(prefix).in_place_files);
}

TEST_F(InPlaceFiles, WhatThisReleaseDoesNotKnowStaysWithTheDirectoriesThatHoldIt) {
  struct Case {
    const char* name;
    stdfs::path kept;  // below the prefix
    std::function<void(InPlaceFiles&)> make;
  };
  const auto write = [](const stdfs::path& file, const std::string& content) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << content;
  };
  const std::vector<Case> cases{
      {"a file of the user's", "share/tolvenmark/notes/mine.txt",
       [&](InPlaceFiles& t) { write(t.prefix / "share/tolvenmark/notes/mine.txt", "the user's"); }},
      {"what a site stored there", "share/tolvenmark/localstorage/site.localstorage",
       [&](InPlaceFiles& t) { write(t.prefix / "share/tolvenmark/localstorage/site.localstorage", "visits"); }},
      {"a map whose content is not its name", "share/tolvenmark/map-assets/objects/" + std::string(64, 'a') + ".glb",
       [&](InPlaceFiles& t) {
         write(t.prefix / "share/tolvenmark/map-assets/objects" / (std::string(64, 'a') + ".glb"), "not that map");
       }},
      {"a manifest this release does not ship", "share/tolvenmark/map-assets/manifest.json",
       [&](InPlaceFiles& t) { write(t.prefix / "share/tolvenmark/map-assets/manifest.json", R"({"changed":1})"); }},
      {"a file list that names whole directories", "share/tolvenmark/installed-files",
       [&](InPlaceFiles& t) { write(t.prefix / "share/tolvenmark/installed-files", "bin\nshare\nlib\n../outside\n"); }},
      {"an extension this release does not ship", "lib/tolvenmark/web-process/libtolvenmark_web_process.so",
       [&](InPlaceFiles& t) {
         write(t.prefix / "lib/tolvenmark/web-process/libtolvenmark_web_process.so", "another extension");
       }},
      {"a link to this release's own file", "share/tolvenmark/linked.json",
       [&](InPlaceFiles& t) {
         stdfs::create_symlink(t.installation / "releases/0.0.4-Named1/share/tolvenmark/map-assets/manifest.json",
                               t.prefix / "share/tolvenmark/linked.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    held.clear();
    SetUp();
    c.make(*this);
    EXPECT_TRUE(clean_installation(prefix).in_place_files);
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(prefix / c.kept)));
    // What the installer wrote beside it went all the same.
    EXPECT_FALSE(stdfs::exists(prefix / older_map));
    EXPECT_FALSE(stdfs::exists(prefix / shipped[3].first));
    EXPECT_TRUE(stdfs::exists(installation / "releases" / "0.0.4-Named1" / shipped[2].first));
    EXPECT_TRUE(user_files_untouched());
  }
}

// A release knows its installation's prefix from the installer's record, whatever link of the
// prefix leads to it: the client holds the release it really runs from, and its prefix, launcher
// and clean-up stay those of the installation.
TEST_F(CleanInstallation, AReleaseReachedThroughALinkKnowsItsPrefixAndStays) {
  struct Case {
    const char* name;
    stdfs::path linked;  // below the prefix: moved to the disk and linked from where it was
  };
  const std::vector<Case> cases{
      {"a linked installation directory", "lib/tolvenmark"},
      {"a linked releases directory", "lib/tolvenmark/releases"},
      {"a linked lib", "lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    held.clear();
    SetUp();
    const auto running = release("0.0.3-Runs12");
    release("0.0.2-Old123");
    for (const auto* name : {"0.0.3-Runs12", "0.0.4-Named1", "0.0.2-Old123"}) {
      std::ofstream(installation / "releases" / name / "installed-prefix") << prefix.string();
    }
    const auto disk = top / "disk" / c.linked;
    stdfs::create_directories(disk.parent_path());
    stdfs::rename(prefix / c.linked, disk);
    stdfs::create_directory_symlink(disk, prefix / c.linked);
    // The kernel names the program by its real path, on the disk.
    const auto program = stdfs::canonical(running / "bin" / "tolvenmark");
    ASSERT_TRUE(program.string().starts_with((top / "disk").string())) << program;

    EXPECT_EQ(fs::prefix_of_program(program), prefix);
    EXPECT_EQ(fs::launcher_of_program(program), prefix / "bin" / "tolvenmark");
    ASSERT_TRUE(fs::release_of_program(program));
    EXPECT_EQ(fs::release_of_program(program)->directory, program.parent_path().parent_path());
    hold_running_release(program);
    (void)clean_installation(prefix);
    EXPECT_TRUE(stdfs::exists(program)) << "the running release went";
    EXPECT_TRUE(stdfs::exists(installation / "releases" / "0.0.4-Named1" / "bin" / "tolvenmark"));
    EXPECT_TRUE(user_files_untouched());
  }
}

TEST(InstallationLayout, ARecordedPrefixCountsOnlyWhenItLeadsToTheReleaseItself) {
  const auto top = stdfs::temp_directory_path() / ("layout-test-" + fs::random_alnum());
  const auto release = top / "p" / "lib" / "tolvenmark" / "releases" / "0.0.4-AbC123";
  stdfs::create_directories(release / "bin");
  struct Case {
    const char* name;
    std::string recorded;
  };
  // Each of these is judged by the program's path alone: the prefix above the release.
  const std::vector<Case> cases{
      {"another installation's prefix", (top / "q").string()},
      {"a relative path", "p"},
      {"the prefix with a line end", (top / "p").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(release / "installed-prefix", std::ios::trunc) << c.recorded;
    stdfs::create_directories(top / "q" / "lib" / "tolvenmark" / "releases" / "0.0.4-AbC123");
    EXPECT_EQ(fs::prefix_of_program(release / "bin" / "tolvenmark"), top / "p");
  }
  std::error_code ignored;
  stdfs::remove_all(top, ignored);
}

TEST(InstallationLayout, AProgramInAReleaseBelongsToThePrefixAboveIt) {
  const stdfs::path program = "/home/u/.local/lib/tolvenmark/releases/0.0.4-AbC123/bin/tolvenmark";
  EXPECT_EQ(fs::prefix_of_program(program), "/home/u/.local");
  EXPECT_EQ(fs::release_of_program(program)->directory, "/home/u/.local/lib/tolvenmark/releases/0.0.4-AbC123");
  // The build tree, or an installation in place: the parent of the program's directory.
  EXPECT_EQ(fs::prefix_of_program("/opt/t/bin/tolvenmark"), "/opt/t");
  EXPECT_FALSE(fs::release_of_program("/opt/t/bin/tolvenmark"));
  EXPECT_FALSE(fs::release_of_program("/x/lib/other/releases/r/bin/tolvenmark"));
  // Without a launcher there, the program starts itself.
  EXPECT_EQ(fs::launcher_of_program(program), program);
}

}  // namespace
}  // namespace tolvenmark::updates
