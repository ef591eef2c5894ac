// Whether an installation can be replaced, asked before the client ends, and what an earlier
// installer left for the next start. The tests run as root in CI, where permission bits do not
// stop a write: an immutable directory (chattr +i) or a file where a directory belongs does.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/random_name.h"
#include "platform/crypto/sha256.h"
#include "src/updates/install_size.h"
#include "src/updates/replaceable.h"
#include "src/updates/updater.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_server.h"
#include "tests/unit/src/updates/tree_package.h"

extern char** environ;

namespace tolvenmark::updates {
namespace {

namespace stdfs = std::filesystem;
using testing::tree_package;

class Scratch : public ::testing::Test {
 public:
  void SetUp() override {
    scratch = stdfs::temp_directory_path() / ("replaceable-test-" + fs::random_alnum());
    prefix = scratch / "prefix";
    // An installation as the installer leaves it: a release, the link to it, the stable links.
    const auto release = prefix / "lib" / "tolvenmark" / "releases" / "0.0.3-AbC123";
    stdfs::create_directories(release / "bin");
    std::ofstream(release / "bin" / "tolvenmark") << "client";
    stdfs::create_directory_symlink("releases/0.0.3-AbC123", prefix / "lib" / "tolvenmark" / "current");
    for (const auto stable : kStablePaths) {
      stdfs::create_directories((prefix / stable).parent_path());
      stdfs::create_symlink(prefix / "lib" / "tolvenmark" / "current" / stable, prefix / stable);
    }
  }
  void TearDown() override {
    for (const auto& path : immutable) std::system(("chattr -i '" + path.string() + "' 2>/dev/null").c_str());
    std::error_code ignored;
    stdfs::remove_all(scratch, ignored);
  }

  // Makes `path` immutable: not even the superuser may add, remove or rename its entries.
  bool make_immutable(const stdfs::path& path) {
    if (std::system(("chattr +i '" + path.string() + "' 2>/dev/null").c_str()) != 0) return false;
    immutable.push_back(path);
    return true;
  }

  stdfs::path scratch, prefix;
  std::vector<stdfs::path> immutable;
};

using Replaceable = Scratch;

TEST_F(Replaceable, AnInstallationItsUserMayChangeCanBeReplaced) {
  EXPECT_TRUE(check_replaceable(prefix, 1024)) << check_replaceable(prefix, 1024).error();
  // A prefix that does not exist yet is made by the installer, in a writable parent.
  EXPECT_TRUE(check_replaceable(scratch / "new" / "prefix", 1024));
  // The probe the check makes among the releases is gone again.
  for (const auto& entry : stdfs::directory_iterator(prefix / "lib" / "tolvenmark" / "releases")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(Replaceable, ADirectoryTheInstallerWritesThatCannotBeChangedRefusesTheInstall) {
  struct Case {
    const char* name;
    std::function<bool(Scratch&)> make;  // false when this machine cannot set the case up
    const char* error;
  };
  const std::vector<Case> cases{
      {"the prefix is read-only", [](Scratch& s) { return s.make_immutable(s.prefix); }, "cannot be written"},
      {"bin is read-only", [](Scratch& s) { return s.make_immutable(s.prefix / "bin"); }, "cannot be written"},
      {"the releases directory is read-only",
       [](Scratch& s) { return s.make_immutable(s.prefix / "lib" / "tolvenmark" / "releases"); }, "cannot be written"},
      {"the installation's directory is read-only",
       [](Scratch& s) { return s.make_immutable(s.prefix / "lib" / "tolvenmark"); }, "cannot be written"},
      {"the metadata's directory is read-only",
       [](Scratch& s) { return s.make_immutable(s.prefix / "share" / "metainfo"); }, "cannot be written"},
      {"a file stands where the releases directory belongs",
       [](Scratch& s) {
         stdfs::remove_all(s.prefix / "lib" / "tolvenmark" / "releases");
         std::ofstream(s.prefix / "lib" / "tolvenmark" / "releases") << "a file";
         return true;
       },
       "is not a directory"},
      {"a file stands where bin belongs",
       [](Scratch& s) {
         stdfs::remove_all(s.prefix / "bin");
         std::ofstream(s.prefix / "bin") << "a file";
         return true;
       },
       "is not a directory"},
      {"the prefix is a file",
       [](Scratch& s) {
         stdfs::remove_all(s.prefix);
         std::ofstream(s.prefix) << "a file";
         return true;
       },
       "is not a directory"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    if (!c.make(*this)) {
      // A container without the capability to set file attributes: the other cases still run.
      std::fprintf(stderr, "skipped (chattr +i is not available here): %s\n", c.name);
      continue;
    }
    auto checked = check_replaceable(prefix, 1024);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().find(c.error), std::string::npos) << c.name << ": " << checked.error();
  }
}

TEST_F(Replaceable, ANewReleaseLargerThanTheFreeSpaceRefusesTheInstall) {
  auto checked = check_replaceable(prefix, std::uint64_t{1} << 62);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("bytes free"), std::string::npos) << checked.error();
}

// A package as CPack makes it: a script, then on a line of its own a gzip stream of the tree.
std::vector<std::uint8_t> package_with(const std::string& script, const stdfs::path& scratch, std::size_t data_bytes) {
  std::ofstream(scratch / "data", std::ios::binary) << std::string(data_bytes, 'x');
  EXPECT_EQ(
      std::system(("gzip -c '" + (scratch / "data").string() + "' > '" + (scratch / "data.gz").string() + "'").c_str()),
      0);
  std::ifstream in(scratch / "data.gz", std::ios::binary);
  std::vector<std::uint8_t> package(script.begin(), script.end());
  package.insert(package.end(), std::istreambuf_iterator<char>(in), {});
  return package;
}

TEST_F(Replaceable, APackageUnpacksToTheSizeItsGzipStreamRecords) {
  const std::string script = "#!/bin/sh\nexit 0\n";
  const auto packed = package_with(script, scratch, 3'000'000);
  EXPECT_LT(packed.size(), 100'000u);
  EXPECT_EQ(unpacked_size(packed), 3'000'000u);
  // Without a stream the package counts as it is.
  const std::vector<std::uint8_t> plain(script.begin(), script.end());
  EXPECT_EQ(unpacked_size(plain), plain.size());
}

// A stow-style link is judged by the directory it leads to: a real directory of the user is fine,
// one that others may write or a link of another user is not.
TEST_F(Replaceable, ALinkedDirectoryIsJudgedByWhatItLeadsTo) {
  const auto dotfiles = scratch / "dotfiles";
  const auto link_bin = [&](const stdfs::path& target) {
    stdfs::create_directories(target);
    for (const auto& entry : stdfs::directory_iterator(prefix / "bin")) {
      stdfs::rename(entry, target / entry.path().filename());
    }
    stdfs::remove(prefix / "bin");
    stdfs::create_directory_symlink(target, prefix / "bin");
  };
  link_bin(dotfiles / "bin");
  auto checked = check_replaceable(prefix, 1024);
  EXPECT_TRUE(checked) << checked.error();

  stdfs::permissions(dotfiles / "bin", stdfs::perms::all);
  checked = check_replaceable(prefix, 1024);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("may be written by others"), std::string::npos) << checked.error();
  stdfs::permissions(dotfiles / "bin", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                           stdfs::perms::others_read | stdfs::perms::others_exec);

  if (::getuid() != 0) return;  // a link of another user needs root to be made
  ASSERT_EQ(::lchown((prefix / "bin").c_str(), 4242, 4242), 0);
  checked = check_replaceable(prefix, 1024);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("a link of another user"), std::string::npos) << checked.error();
}

// A group may write a directory of the installation only when it is the user's private group, as a
// umask of 002 leaves it (root's group "root" is one); another group that may write it is refused, as
// the installer refuses it.
TEST_F(Replaceable, AGroupMayWriteOnlyWhenItIsTheUsersPrivateGroup) {
  if (::getuid() != 0) GTEST_SKIP() << "giving a directory to another group needs root";
  const auto bin = prefix / "bin";
  stdfs::permissions(bin, stdfs::perms::group_write, stdfs::perm_options::add);
  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  auto checked = check_replaceable(prefix, 1024);
  EXPECT_TRUE(checked) << checked.error();

  ASSERT_EQ(::chown(bin.c_str(), 0, 4242), 0);
  checked = check_replaceable(prefix, 1024);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("may be written by others"), std::string::npos) << checked.error();
}

// An install writes what the package holds except the maps the installer links from the running
// release: those of the same name whose content is their digest, of this user and nobody else's to
// write. Whatever tar format names the maps' long paths.
TEST_F(Replaceable, AnInstallWritesWhatThePackageHoldsButTheMapsItLinks) {
  const std::string map = test::pattern_bytes(0, 3'000'000);
  const auto digest = crypto::sha256_hex(map);
  const auto tree = scratch / "tree";
  const stdfs::path maps = "share/tolvenmark/map-assets/objects";
  stdfs::create_directories(tree / "bin");
  stdfs::create_directories(tree / maps);
  std::ofstream(tree / "bin" / "tolvenmark") << "client 0.0.4";
  std::ofstream(tree / maps / (digest + ".glb"), std::ios::binary) << map;
  const auto running_map = prefix / "lib/tolvenmark/current" / maps / (digest + ".glb");
  struct Case {
    const char* name;
    std::function<void()> make;  // what the running release holds under the map's name
    bool linked;
  };
  const std::vector<Case> cases{
      {"the same map", [&] { std::ofstream(running_map, std::ios::binary) << map; }, true},
      {"no map of that name", [] {}, false},
      {"a damaged map of the same size",
       [&] { std::ofstream(running_map, std::ios::binary) << test::pattern_bytes(1, map.size()); }, false},
      {"the same map that others may write",
       [&] {
         std::ofstream(running_map, std::ios::binary) << map;
         stdfs::permissions(running_map, stdfs::perms::all);
       },
       false},
  };
  for (const auto* format : {"gnu", "pax", "ustar"}) {
    const auto package = tree_package("#!/bin/sh\nexit 0\n", tree, scratch / (std::string(format) + ".tar.gz"), format);
    ASSERT_FALSE(package.empty()) << format;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
    ASSERT_GE(unpacked_size(bytes), map.size());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(format) + ": " + c.name);
      std::error_code ignored;
      stdfs::remove_all(running_map.parent_path(), ignored);
      stdfs::create_directories(running_map.parent_path());
      c.make();
      const auto written = bytes_to_write(bytes, prefix);
      if (c.linked) {
        EXPECT_LT(written, 100'000u);
      } else {
        EXPECT_GE(written, map.size());
      }
    }
  }
}

using PreviousInstallTest = Scratch;

TEST_F(PreviousInstallTest, LeftInstallersGoAndTheReasonAnInstallerGaveUpIsTakenOnce) {
  const auto updates = scratch / "updates";
  stdfs::create_directories(updates / "tolvenmark-update-left");
  std::ofstream(updates / "tolvenmark-update-left" / "installer") << "#!/bin/sh\n";
  // An installer that still runs (it waits for its client) keeps its file.
  stdfs::create_directories(updates / "tolvenmark-update-running");
  const auto running = updates / "tolvenmark-update-running" / "installer";
  std::ofstream(running) << "#!/bin/sh\nsleep 30\n";
  pid_t child = 0;
  std::string shell = "/bin/sh", script = running.string();
  char* argv[] = {shell.data(), script.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  const auto cmdline = "/proc/" + std::to_string(child) + "/cmdline";
  const bool started = test::eventually([&] {
    std::ifstream in(cmdline, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}).find(running.string()) != std::string::npos;
  });
  if (!started) ::kill(child, SIGKILL);
  ASSERT_TRUE(started) << "the running installer never started";
  std::ofstream(updates / std::string(kFailureFileName)) << "cannot replace bin/tolvenmark\n";
  std::ofstream(updates / "something-else") << "kept";

  UpdaterConfig config;
  config.endpoint = "https://release.example.com/latest.json";
  config.current_version = "0.0.3";
  config.installer_dir = updates;
  auto updater = Updater::create(config).value();
  const auto previous = updater.take_previous_install();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(previous.failure, "cannot replace bin/tolvenmark");
  EXPECT_FALSE(stdfs::exists(updates / "tolvenmark-update-left"));
  EXPECT_TRUE(stdfs::exists(running));
  EXPECT_TRUE(stdfs::exists(updates / "something-else"));
  EXPECT_FALSE(stdfs::exists(updates / std::string(kFailureFileName)));
  EXPECT_FALSE(updater.take_previous_install().failure);
  // Nothing there, nothing to do.
  auto missing = config;
  missing.installer_dir = scratch / "missing";
  EXPECT_FALSE(Updater::create(missing).value().take_previous_install().failure);
  EXPECT_FALSE(stdfs::exists(scratch / "missing"));
}

// The installer of a failed install stays, with its release, for a retry without a new download;
// other copies go. One killed after it had switched the installation to the running release failed
// nothing.
TEST_F(PreviousInstallTest, TheInstallerOfAFailedInstallIsKeptUnlessItsReleaseRuns) {
  const auto updates = scratch / "updates";
  const auto left = [&](const std::string& name, std::string_view version) {
    stdfs::create_directories(updates / name);
    std::ofstream(updates / name / "installer") << "#!/bin/sh\n";
    std::ofstream(updates / name / std::string(kReleaseRecordName))
        << R"({"version":")" << version << R"(","url":"https://release.test/p.sh","signature":"s"})";
  };
  UpdaterConfig config;
  config.endpoint = "https://release.example.com/latest.json";
  config.current_version = "0.0.3";
  config.installer_dir = updates;

  left("tolvenmark-update-older", "0.0.4");
  stdfs::last_write_time(updates / "tolvenmark-update-older" / std::string(kReleaseRecordName),
                         stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  left("tolvenmark-update-failed", "0.0.4");
  std::ofstream(updates / std::string(kFailureFileName)) << kInterruptedReason << "\n";
  auto previous = Updater::create(config).value().take_previous_install();
  EXPECT_EQ(previous.failure, std::string(kInterruptedReason));
  EXPECT_EQ(previous.kept, updates / "tolvenmark-update-failed");
  EXPECT_TRUE(stdfs::exists(updates / "tolvenmark-update-failed" / "installer"));
  EXPECT_FALSE(stdfs::exists(updates / "tolvenmark-update-older"));

  // Without a failure nothing is kept.
  previous = Updater::create(config).value().take_previous_install();
  EXPECT_FALSE(previous.failure);
  EXPECT_FALSE(previous.kept);
  EXPECT_FALSE(stdfs::exists(updates / "tolvenmark-update-failed"));

  // The failure of an installer of the release that runs.
  left("tolvenmark-update-done", "0.0.4");
  std::ofstream(updates / std::string(kFailureFileName)) << kInterruptedReason << "\n";
  config.current_version = "0.0.4";
  previous = Updater::create(config).value().take_previous_install();
  EXPECT_FALSE(previous.failure);
  EXPECT_FALSE(previous.kept);
  EXPECT_FALSE(stdfs::exists(updates / "tolvenmark-update-done"));
}

}  // namespace
}  // namespace tolvenmark::updates
