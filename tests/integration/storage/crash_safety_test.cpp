// Every store killed with SIGKILL at each step of a write, then the next start: the file holds the
// whole previous content when the kill came before the rename and the whole new content after it,
// never a part, and no temporary file is left once the next start has run. The kill comes from the
// file layer's hooks in a child process, just before or just after the step, so each run is the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/io_hook.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/shell/admission.h"
#include "platform/shell/sim/sim_app.h"
#include "platform/window_state/window_state.h"
#include "src/map_assets/catalog/catalog.h"
#include "src/map_assets/library/object_copy.h"
#include "src/map_assets/store.h"
#include "src/movement_logs/movement_log.h"
#include "src/runtime_log/runtime_log.h"
#include "src/windows/fullscreen.h"
#include "src/windows/window_labels.h"
#include "tests/support/sim_app.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark {
namespace {

using test::TempDir;
using test::names_in;
using test::read_text;

struct Store {
  const char* name;
  std::filesystem::path file;                  // the store's file
  std::function<Result<void>(int which)> write;  // one complete write of content 0 or 1
  std::function<void()> next_start;            // what the next start does before reading it
  std::vector<std::string> contents;           // the file's text after each write, whole
  // The steps its write takes: all but a store that leaves the flush out on purpose.
  std::vector<fs::IoStep> steps = {fs::IoStep::create, fs::IoStep::write, fs::IoStep::flush, fs::IoStep::rename};
};

enum class When { before, after };

struct Kill {
  fs::IoStep step;
  When when;
  int expected;  // which content the file holds afterwards: 0 the old, 1 the new
};

// Every step of a temporary-file write, killed on either side of it: only the rename makes the new
// content the file's.
const Kill kKills[] = {
    {fs::IoStep::create, When::before, 0}, {fs::IoStep::create, When::after, 0},
    {fs::IoStep::write, When::before, 0},  {fs::IoStep::write, When::after, 0},
    {fs::IoStep::flush, When::before, 0},  {fs::IoStep::flush, When::after, 0},
    {fs::IoStep::rename, When::before, 0}, {fs::IoStep::rename, When::after, 1},
};

const char* step_name(fs::IoStep step) {
  switch (step) {
    case fs::IoStep::create: return "create";
    case fs::IoStep::write: return "write";
    case fs::IoStep::flush: return "flush";
    case fs::IoStep::rename: return "rename";
  }
  return "?";
}

// Exit codes of a child that was not killed where it was meant to be.
constexpr int kWriteFailed = 3;
constexpr int kStepNeverCame = 4;

// Writes the new content in a child that kills itself at the step; a child that the kill did not
// reach tells why by its exit code.
void write_killed_at(const Store& store, const Kill& kill) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto kill_at = [kill](When when) {
      return [kill, when](fs::IoStep step, const std::filesystem::path&) {
        if (step == kill.step && when == kill.when) ::raise(SIGKILL);
        return 0;
      };
    };
    fs::set_io_hook(kill_at(When::before));
    fs::set_io_done_hook(kill_at(When::after));
    const auto written = store.write(1);
    std::_Exit(written ? kStepNeverCame : kWriteFailed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer was not killed: "
      << (WIFEXITED(status) && WEXITSTATUS(status) == kWriteFailed ? "its write failed" : "it never took the step");
}

void expect_old_or_new_after_each_kill(const Store& store) {
  std::vector<bool> seen(store.contents.size(), false);
  for (const auto& kill : kKills) {
    if (std::find(store.steps.begin(), store.steps.end(), kill.step) == store.steps.end()) continue;
    SCOPED_TRACE(::testing::Message() << store.name << ", killed " << (kill.when == When::before ? "before" : "after")
                                      << " the " << step_name(kill.step));
    const auto old = store.write(0);
    ASSERT_TRUE(old) << old.error();
    ASSERT_EQ(read_text(store.file), store.contents[0]);
    write_killed_at(store, kill);
    store.next_start();
    const std::string text = read_text(store.file);
    const auto found = std::find(store.contents.begin(), store.contents.end(), text);
    ASSERT_NE(found, store.contents.end()) << "the file holds " << text.size() << " bytes of neither content";
    const auto which = static_cast<int>(found - store.contents.begin());
    EXPECT_EQ(which, kill.expected);
    seen[static_cast<std::size_t>(which)] = true;
    EXPECT_EQ(names_in(store.file.parent_path()), std::vector<std::string>{store.file.filename().string()});
  }
  EXPECT_TRUE(seen[0] && seen[1]) << store.name << ": both contents are seen across the kills";
}

std::string pattern(char first, std::size_t size) {
  std::string text(size, first);
  for (std::size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(CrashSafety, AMapObjectCopyIsTheOldOrTheNewObject) {
  TempDir dir;
  const auto dirs = map_assets::store_dirs(dir / "resources", dir / "data");
  std::filesystem::create_directories(dirs.cache);
  const std::vector<std::string> contents{pattern('x', 200'000), pattern('y', 100'000)};
  const auto file = dirs.cache / (std::string(64, 'a') + ".glb");
  expect_old_or_new_after_each_kill({
      .name = "object copy",
      .file = file,
      .write = [&](int which) -> Result<void> {
        const auto& text = contents[static_cast<std::size_t>(which)];
        auto copied = map_assets::write_object_copy(
            dirs.cache, file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!copied) return fail(copied.error().text);
        return {};
      },
      .next_start = [&] { map_assets::remove_interrupted_writes(dirs); },
      .contents = contents,
  });
}

TEST(CrashSafety, TheCatalogIsTheOldOrTheNewList) {
  TempDir dir;
  const auto dirs = map_assets::store_dirs(dir / "resources", dir / "data");
  std::vector<std::vector<map_assets::Asset>> catalogs(2);
  for (int i = 0; i < 300; ++i) {
    const std::string digest = crypto::sha256_hex(std::to_string(i));
    catalogs[i % 2 == 0 ? 0 : 1].push_back({"/maps/m" + std::to_string(i) + "/" + digest + "/m.glb", digest, 100u + i});
  }
  catalogs[0].insert(catalogs[0].end(), catalogs[1].begin(), catalogs[1].end());
  const auto file = dirs.cache / std::string(map_assets::kCatalogFileName);
  expect_old_or_new_after_each_kill({
      .name = "catalog.json",
      .file = file,
      .write =
          [&](int which) { return map_assets::write_catalog_file(file, catalogs[static_cast<std::size_t>(which)]); },
      .next_start = [&] { map_assets::remove_interrupted_writes(dirs); },
      .contents = {map_assets::catalog_file_text(catalogs[0]), map_assets::catalog_file_text(catalogs[1])},
  });
}

std::string movement_log(std::size_t samples) {
  std::string text =
      R"({"id":"0123abcd-0123-4567-89ab-0123456789ab","format":"tolvenmark-movement-log",)"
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
  const std::vector<std::string> contents{movement_log(800), movement_log(300)};
  expect_old_or_new_after_each_kill({
      .name = "movement log",
      .file = logs / "movement-0123abcd-0123-4567-89ab-0123456789ab.json",
      .write = [&](int which) -> Result<void> {
        TM_TRY(movement_logs::write_movement_log(logs, contents[static_cast<std::size_t>(which)],
                                                 movement_logs::movement_log_lock()));
        return {};
      },
      .next_start = [&] { movement_logs::remove_interrupted_log_writes(logs); },
      .contents = contents,
      // A log lost with a crash of the machine is acceptable; a wait for the disk at every save is not.
      .steps = {fs::IoStep::create, fs::IoStep::write, fs::IoStep::rename},
  });
}

TEST(CrashSafety, TheWindowPlacementsAreTheOldOrTheNewOnes) {
  TempDir dir;
  const auto file = dir / "config" / ".window-state.json";
  std::vector<window_state::Placements> placements(2);
  for (int i = 0; i < 200; ++i) {
    placements[0]["w" + std::to_string(i)] = {1280, 800, i, -i, false, true};
    if (i % 3 == 0) placements[1]["w" + std::to_string(i)] = {640, 480, -i, i, true, false};
  }
  expect_old_or_new_after_each_kill({
      .name = ".window-state.json",
      .file = file,
      .write = [&](int which) {
        window_state::WindowStateStore store(file, {});
        for (const auto& [label, placement] : placements[static_cast<std::size_t>(which)])
          store.remember(label, placement);
        return store.save();
      },
      .next_start = [&] { (void)window_state::WindowStateStore(file, {}).load(); },
      .contents = {window_state::to_json(placements[0]), window_state::to_json(placements[1])},
  });
}

struct AdmitNothing final : shell::CommandGate {
  bool admits(std::string_view, const shell::CommandOrigin&) const override { return false; }
};

// The placement that the main window had before fullscreen, saved from a window of the simulated
// shell placed there. The shell lives only for the save, so that no thread of it runs at a fork.
Result<void> save_placement_of(const std::filesystem::path& config_dir, const shell::sim::Placement& placement) {
  rt::VirtualClock clock;
  auto runtime =
      std::make_shared<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .clock = &clock});
  auto context = test::sim_context(runtime);
  context.gate = std::make_shared<AdmitNothing>();
  auto app = TM_TRY(shell::sim::SimApp::build(shell::AppBuilder{}, std::move(context), {.clock = &clock}));
  app->run([](shell::App&, const shell::RunEvent&) {});
  auto window =
      TM_TRY(app->create_window({.label = std::string(windows::kMainWindow), .url = "https://site.example/"}));
  app->place_window(windows::kMainWindow, placement);
  auto saved = windows::save_windowed_state(config_dir, *window);
  window.reset();
  app.reset();
  runtime.reset();
  return saved;
}

TEST(CrashSafety, TheFullscreenPlacementIsTheOldOrTheNewOne) {
  TempDir dir;
  const auto config = dir / "config";
  const std::vector<shell::sim::Placement> placements{{{1200, 700}, {120, 64}, false, false},
                                                      {{800, 600}, {-40, 2000}, true, false}};
  expect_old_or_new_after_each_kill({
      .name = ".fullscreen-window.json",
      .file = config / std::string(windows::kFullscreenStateFile),
      .write = [&](int which) { return save_placement_of(config, placements[static_cast<std::size_t>(which)]); },
      .next_start = [&] { windows::remove_interrupted_placement_saves(config); },
      .contents = {windows::windowed_state_json({1200, 700, 120, 64, false}),
                   windows::windowed_state_json({800, 600, -40, 2000, true})},
  });
}

// The runtime log appends, so a kill leaves the lines written before it and a part of the line it
// cut, at any byte, also inside a character. Every such cut: the next start keeps every complete
// record and only those.
TEST(CrashSafety, TheRuntimeLogKeepsEveryCompleteLineWhereverAKillCutsTheLast) {
  TempDir dir;
  const auto logs = dir / "logs";
  const auto file = logs / std::string(runtime_log::kRuntimeLogFileName);
  const std::string details = R"({"map":"沙漠小镇","note":"训练"})";
  constexpr std::size_t kLines = 4;
  {
    auto log = runtime_log::open_runtime_log(logs, clock::system_clock());
    for (std::size_t i = 0; i < kLines; ++i) log->record("native", "menu-activated", details);
  }
  const std::string whole = read_text(file);
  ASSERT_EQ(static_cast<std::size_t>(std::count(whole.begin(), whole.end(), '\n')), kLines);
  const std::size_t last_line = whole.rfind('\n', whole.size() - 2) + 1;
  for (std::size_t cut = last_line; cut <= whole.size(); ++cut) {
    test::write_text(file, whole.substr(0, cut));
    const auto previous = runtime_log::open_runtime_log(logs, clock::system_clock())->snapshot().previous;
    // Only the line feed missing: the record itself is whole and counts.
    const bool last_whole = cut + 1 >= whole.size();
    EXPECT_EQ(previous.size(), last_whole ? kLines : kLines - 1) << "cut at byte " << cut;
    for (const auto& event : previous) EXPECT_EQ(event.details, details);
    EXPECT_EQ(names_in(logs), std::vector<std::string>{std::string(runtime_log::kRuntimeLogFileName)});
  }
}

}  // namespace
}  // namespace tolvenmark
