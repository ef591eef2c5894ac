#include "platform/window_state/window_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tolvenmark::window_state {
namespace {

const SavedPlacement kMain{1280, 800, -120, 64, false, true};

struct ReadCase {
  const char* name;
  const char* text;
  bool ok;
  std::size_t entries;
};

TEST(WindowStateText, ReadsWellFormedEntriesAndSkipsDamagedOnes) {
  const ReadCase cases[] = {
      {"empty object", "{}", true, 0},
      {"one window",
       R"({"main":{"width":1280,"height":800,"x":-120,"y":64,"maximized":false,"fullscreen":true}})", true, 1},
      {"missing member skipped", R"({"main":{"width":1,"height":2,"x":3,"y":4,"maximized":false}})", true, 0},
      {"negative width skipped",
       R"({"main":{"width":-1,"height":2,"x":3,"y":4,"maximized":false,"fullscreen":false}})", true, 0},
      {"x beyond i32 skipped",
       R"({"main":{"width":1,"height":2,"x":2147483648,"y":4,"maximized":false,"fullscreen":false}})", true, 0},
      {"string flag skipped",
       R"({"main":{"width":1,"height":2,"x":3,"y":4,"maximized":"no","fullscreen":false}})", true, 0},
      {"damaged entry does not lose the good one",
       R"({"a":7,"main":{"width":1,"height":2,"x":3,"y":4,"maximized":true,"fullscreen":false}})", true, 1},
      {"no position", R"({"main":{"width":1,"height":2,"maximized":false,"fullscreen":true}})", true, 1},
      {"x without y skipped", R"({"main":{"width":1,"height":2,"x":3,"maximized":false,"fullscreen":false}})", true,
       0},
      {"y without x skipped", R"({"main":{"width":1,"height":2,"y":3,"maximized":false,"fullscreen":false}})", true,
       0},
      {"null position skipped",
       R"({"main":{"width":1,"height":2,"x":null,"y":null,"maximized":false,"fullscreen":false}})", true, 0},
      {"array", "[]", false, 0},
      {"not JSON", "{", false, 0},
      {"empty text", "", false, 0},
  };
  for (const auto& c : cases) {
    auto read = from_json(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.name;
    if (read) {
      EXPECT_EQ(read->size(), c.entries) << c.name;
    }
  }
}

TEST(WindowStateText, RoundTripsExtremeValues) {
  Placements placements{{"main", kMain},
                        {"other", {4294967295u, 0, -2147483647 - 1, 2147483647, true, false}},
                        {"unplaced", {1024, 700, std::nullopt, std::nullopt, true, false}}};
  auto read = from_json(to_json(placements));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, placements);
}

// A window whose position the display never told is stored with its size and states and no made-up
// position.
TEST(WindowStateText, WritesNoPositionForAWindowThatHasNone) {
  const auto text = to_json({{"main", {1024, 700, std::nullopt, std::nullopt, false, true}}});
  EXPECT_EQ(text, R"({"main":{"fullscreen":true,"height":700,"maximized":false,"width":1024}})");
}

class WindowStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/window-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "config" / ".window-state.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file_text() const {
    std::ifstream in(file_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
};

TEST_F(WindowStateStoreTest, AMissingFileIsAnEmptyStore) {
  WindowStateStore store(file_, {"library"});
  ASSERT_TRUE(store.load());
  EXPECT_FALSE(store.restored("main"));
}

TEST_F(WindowStateStoreTest, LoadingRemovesWhatAKilledSaveLeftAndNothingElse) {
  const auto config = file_.parent_path();
  std::filesystem::create_directories(config / ".window-stateQ1w2E3.tmp.d");
  for (const char* name : {".window-stateQ1w2E3.tmp", ".window-stateAAAAAA.tmp", ".window-stateAAAAA.tmp",
                           ".window-state-x1234.tmp", "window-stateAAAAAA.tmp"}) {
    std::ofstream(config / name) << "{";
  }
  std::filesystem::create_symlink(config / "window-stateAAAAAA.tmp", config / ".window-stateLINK01.tmp");
  WindowStateStore store(file_, {"library"});
  ASSERT_TRUE(store.load());
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(config)) left.insert(entry.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{".window-stateQ1w2E3.tmp.d", ".window-stateAAAAA.tmp", ".window-state-x1234.tmp",
                                   "window-stateAAAAAA.tmp", ".window-stateLINK01.tmp"}));
}

TEST_F(WindowStateStoreTest, SavesAndRestoresButNeverTheDeniedLabel) {
  WindowStateStore store(file_, {"library"});
  store.remember("main", kMain);
  store.remember("library", {640, 480, 0, 0, false, false});
  ASSERT_TRUE(store.save());  // creates the missing configuration directory
  EXPECT_EQ(file_text().find("library"), std::string::npos);

  WindowStateStore again(file_, {"library"});
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.restored("main"), kMain);
  EXPECT_FALSE(again.restored("library"));

  // No temporary file is left beside the store.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(WindowStateStoreTest, ADeniedLabelInAnOldFileIsNotRestored) {
  std::filesystem::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"library":{"width":1,"height":2,"x":3,"y":4,"maximized":false,"fullscreen":false}})";
  WindowStateStore store(file_, {"library"});
  ASSERT_TRUE(store.load());
  EXPECT_FALSE(store.restored("library"));
}

TEST_F(WindowStateStoreTest, AnUnreadableFileFailsAndLeavesTheStoreEmpty) {
  std::filesystem::create_directories(file_.parent_path());
  std::ofstream(file_) << "not json";
  WindowStateStore store(file_, {});
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.restored("main"));
}

TEST_F(WindowStateStoreTest, SavingWhereTheDirectoryIsAFileFails) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "config") << "a file where the directory should be";
  WindowStateStore store(file_, {});
  store.remember("main", kMain);
  EXPECT_FALSE(store.save());
}

}  // namespace
}  // namespace tolvenmark::window_state
