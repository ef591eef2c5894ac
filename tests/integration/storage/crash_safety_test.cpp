// Every store write killed with SIGKILL at a random moment, then the next start: the file holds
// the previous or the new content whole, never a part, and no temporary file is left once the
// next start has run. A child process writes the store over and over, alternating two contents;
// the parent kills it after a random delay and then does what the next start does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"
#include "platform/window_state/window_state.h"
#include "src/map_assets/library/catalog/catalog.h"
#include "src/map_assets/library/object_copy.h"
#include "src/map_assets/library/store.h"
#include "src/movement_logs/movement_log.h"
#include "src/runtime_log/runtime_log.h"
#include "tests/unit/map_assets/temp_dir.h"

namespace tolvenmark {
namespace {

using map_assets::testing::TempDir;
using map_assets::testing::names_in;
using map_assets::testing::read_text;

constexpr int kKills = 25;

struct Store {
  const char* name;
  std::filesystem::path file;                     // the store's file
  std::function<void(int which)> write;           // one complete write of content 0 or 1
  std::function<void()> next_start;               // what the next start does before reading it
  std::vector<std::string> contents;              // the file's text after each write, whole
};

// Runs `write` in a child until it is killed at a random moment of its loop.
void kill_while_writing(const Store& store, std::mt19937& random) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 1;; ++i) store.write(i % 2);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random)));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << store.name << ": the writer ended on its own";
}

void expect_whole_after_kills(const Store& store) {
  std::mt19937 random(std::random_device{}());
  store.write(0);
  for (int kill = 0; kill < kKills; ++kill) {
    kill_while_writing(store, random);
    store.next_start();
    const std::string text = read_text(store.file);
    EXPECT_TRUE(text == store.contents[0] || text == store.contents[1])
        << store.name << ": after kill " << kill << " the file holds " << text.size() << " bytes of neither content";
    EXPECT_EQ(names_in(store.file.parent_path()), std::vector<std::string>{store.file.filename().string()})
        << store.name << ": after kill " << kill;
  }
}

std::string pattern(char first, std::size_t size) {
  std::string text(size, first);
  for (std::size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(CrashSafety, AMapObjectCopyIsWholeOrAbsentOfItsReplacement) {
  TempDir dir;
  const auto dirs = map_assets::store_dirs(dir / "resources", dir / "data");
  std::filesystem::create_directories(dirs.cache);
  const std::vector<std::string> contents{pattern('x', 2'000'000), pattern('y', 1'000'000)};
  const auto file = dirs.cache / (std::string(64, 'a') + ".glb");
  expect_whole_after_kills({
      .name = "object copy",
      .file = file,
      .write = [&](int which) {
        const auto& text = contents[static_cast<std::size_t>(which)];
        (void)map_assets::write_object_copy(
            dirs.cache, file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      },
      .next_start = [&] { map_assets::remove_interrupted_writes(dirs); },
      .contents = contents,
  });
}

TEST(CrashSafety, TheCatalogIsTheOldOrTheNewList) {
  TempDir dir;
  const auto dirs = map_assets::store_dirs(dir / "resources", dir / "data");
  std::vector<std::vector<map_assets::Asset>> catalogs(2);
  for (int i = 0; i < 3000; ++i) {
    const std::string digest = crypto::sha256_hex(std::to_string(i));
    catalogs[i % 2 == 0 ? 0 : 1].push_back({"/maps/m" + std::to_string(i) + "/" + digest + "/m.glb", digest, 100u + i});
  }
  catalogs[0].insert(catalogs[0].end(), catalogs[1].begin(), catalogs[1].end());
  const auto file = dirs.cache / std::string(map_assets::kCatalogFileName);
  expect_whole_after_kills({
      .name = "catalog.json",
      .file = file,
      .write = [&](int which) { (void)map_assets::write_catalog_file(file, catalogs[static_cast<std::size_t>(which)]); },
      .next_start = [&] { map_assets::remove_interrupted_writes(dirs); },
      .contents = {map_assets::catalog_file_text(catalogs[0]), map_assets::catalog_file_text(catalogs[1])},
  });
}

std::string movement_log(std::size_t samples) {
  std::string text = R"({"id":"0123abcd-0123-4567-89ab-0123456789ab","format":"tolvenmark-movement-log",)"
                     R"("schemaVersion":1,"complete":true,"context":{"map":"split"},"marker":{"frame":3,"time":0.25},"samples":[)";
  for (std::size_t i = 0; i < samples; ++i) {
    text += (i ? "," : "");
    text += R"({"grounded":true,"footY":0.5,"epoch":1,"position":{"x":1.25,"y":2.5,"z":-3.75}})";
  }
  return text + "]}";
}

TEST(CrashSafety, AStoredMovementLogIsTheOldOrTheNewLog) {
  TempDir dir;
  const auto logs = dir / "logs" / "movement";
  const std::vector<std::string> contents{movement_log(8000), movement_log(3000)};
  expect_whole_after_kills({
      .name = "movement log",
      .file = logs / "movement-0123abcd-0123-4567-89ab-0123456789ab.json",
      .write = [&](int which) {
        (void)movement_logs::write_movement_log(logs, contents[static_cast<std::size_t>(which)],
                                                movement_logs::movement_log_lock());
      },
      .next_start = [&] { movement_logs::remove_interrupted_log_writes(logs); },
      .contents = contents,
  });
}

TEST(CrashSafety, TheWindowPlacementsAreTheOldOrTheNewOnes) {
  TempDir dir;
  const auto file = dir / "config" / ".window-state.json";
  std::vector<window_state::Placements> placements(2);
  for (int i = 0; i < 2000; ++i) {
    placements[0]["w" + std::to_string(i)] = {1280, 800, i, -i, false, true};
    if (i % 3 == 0) placements[1]["w" + std::to_string(i)] = {640, 480, -i, i, true, false};
  }
  expect_whole_after_kills({
      .name = ".window-state.json",
      .file = file,
      .write = [&](int which) {
        window_state::WindowStateStore store(file, {});
        for (const auto& [label, placement] : placements[static_cast<std::size_t>(which)]) store.remember(label, placement);
        (void)store.save();
      },
      .next_start = [&] { (void)window_state::WindowStateStore(file, {}).load(); },
      .contents = {window_state::to_json(placements[0]), window_state::to_json(placements[1])},
  });
}

// The runtime log appends; a kill may cut its last line anywhere, also inside a character. The
// next start keeps every complete line and only those.
TEST(CrashSafety, TheRuntimeLogKeepsEveryCompleteLine) {
  TempDir dir;
  const auto logs = dir / "logs";
  const auto file = logs / std::string(support::kRuntimeLogFileName);
  const std::string details = R"({"map":"沙漠小镇","note":"训练"})";
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto log = support::open_runtime_log(logs, clock::system_clock());
      for (;;) log->record("native", "menu-activated", details);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1'000, 20'000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = read_text(file);
    const auto complete = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    auto previous = support::open_runtime_log(logs, clock::system_clock())->snapshot().previous;
    // A file past the size limit is not read back at all.
    const std::size_t readable = text.size() > support::kPreviousLogReadLimit ? 0 : complete;
    EXPECT_EQ(previous.size(), std::min(readable, support::kRuntimeLogCapacity)) << "after kill " << kill;
    for (const auto& event : previous) EXPECT_EQ(event.details, details);
    EXPECT_EQ(names_in(logs), std::vector<std::string>{std::string(support::kRuntimeLogFileName)});
  }
}

}  // namespace
}  // namespace tolvenmark
