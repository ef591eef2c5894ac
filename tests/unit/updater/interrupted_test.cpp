// What the next start does with the stage of an installer that was killed while it replaced the
// installation: undo its journal, keep the stage when a file cannot be moved back, or only remove a
// stage whose work was done, and leave alone a stage whose installer still runs and every record
// that names a path outside the installation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs/random_name.h"
#include "platform/updater/interrupted.h"

namespace tolvenmark::updater {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A prefix with release N installed and a stage beside it, as the installer leaves them when it
// is killed right after it placed N+1's client: N's client moved into the stage, N+1's in place, a
// directory made for N+1 holding one placed file, one file of N+1 not placed yet.
class KilledInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    top = stdfs::temp_directory_path() / ("interrupted-test-" + fs::random_alnum());
    prefix = top / "prefix";
    stage = prefix / (std::string(kStagePrefix) + "AbC123");
    stdfs::create_directories(prefix / "bin");
    stdfs::create_directories(stage / "old" / "bin");
    stdfs::create_directories(stage / "new" / "share" / "doc");
    stdfs::create_directories(prefix / "share" / "extra");
    std::ofstream(stage / "old" / "bin" / "tolvenmark") << "client N";
    std::ofstream(prefix / "bin" / "tolvenmark") << "client N+1";
    std::ofstream(prefix / "share" / "extra" / "notes") << "N+1";
    std::ofstream(stage / "new" / "share" / "doc" / "readme") << "N+1, not placed";
    std::ofstream(top / "outside") << "not the installation's";
    journal = "moved bin/tolvenmark\nplaced bin/tolvenmark\nmade share/extra\nplaced share/extra/notes\n"
              "moved share/doc/readme\nplaced share/doc/readme\n";
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(top, ignored);
  }
  void write_stage(const std::string& records, long pid) {
    std::ofstream(stage / kJournalName) << records;
    std::ofstream(stage / kInstallerPidName) << pid << '\n';
  }
  // A process id that no process has: a child that has ended and been collected.
  static long ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }

  stdfs::path top, prefix, stage;
  std::string journal;
};

TEST_F(KilledInstaller, PutsTheOldReleaseBackAndRemovesTheStage) {
  write_stage(journal, ended_process());
  EXPECT_TRUE(undo_interrupted_installs(prefix).any);
  EXPECT_EQ(read(prefix / "bin" / "tolvenmark"), "client N");
  EXPECT_FALSE(stdfs::exists(prefix / "share" / "extra")) << "what was made for N+1 stayed";
  EXPECT_FALSE(stdfs::exists(prefix / "share" / "doc" / "readme")) << "a file that was never placed appeared";
  EXPECT_FALSE(stdfs::exists(stage));
}

TEST_F(KilledInstaller, KeepsTheStageWhenAFileCannotGoBack) {
  // A file where N's client directory belongs: N's client cannot be moved back there.
  stdfs::rename(prefix / "bin", top / "bin-aside");
  std::ofstream(prefix / "bin") << "not a directory";
  write_stage(journal, ended_process());
  EXPECT_TRUE(undo_interrupted_installs(prefix).any);
  EXPECT_EQ(read(stage / "old" / "bin" / "tolvenmark"), "client N") << "N's client was lost";
  EXPECT_EQ(read(top / "bin-aside" / "tolvenmark"), "client N+1");
  EXPECT_FALSE(stdfs::exists(prefix / "share" / "extra")) << "the steps that could be undone were not";
}

TEST_F(KilledInstaller, LeavesWhatItMustNotTouch) {
  struct Case {
    const char* name;
    std::string records;
    bool running;            // the stage names this test's own process
    bool undone;             // what the call reports
    const char* client;      // the client in place afterwards
    bool stage_left;
  };
  const Case cases[] = {
      {"a finished install: only the stage goes", journal + "committed\n", false, false, "client N+1", false},
      {"an installer that still runs", journal, true, false, "client N+1", true},
      {"records naming paths outside the installation",
       "moved ../outside\nplaced ../outside\nplaced " + (top / "outside").string() + "\nplaced bin/../../outside\n", false,
       true, "client N+1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_stage(c.records, c.running ? static_cast<long>(::getpid()) : ended_process());
    EXPECT_EQ(undo_interrupted_installs(prefix).any, c.undone);
    EXPECT_EQ(read(prefix / "bin" / "tolvenmark"), c.client);
    EXPECT_EQ(read(top / "outside"), "not the installation's");
    EXPECT_EQ(stdfs::exists(stage), c.stage_left);
  }
}

}  // namespace
}  // namespace tolvenmark::updater
