// Window placement on the GTK shell, read through the shell and the files the program writes;
// prints "ok - ..." or "not ok - ..." lines and ends 0 when all held.
//   placement_probe OUT_DIR          where the display tells no window where it is (a Wayland
//                                    session): a window restored from a placement saved with a
//                                    position, the on-monitor check, fullscreen round trips, and what
//                                    the program stores at exit
//   placement_probe library OUT_DIR  on X: the map library window, opened beside the main window in
//                                    several places, comes up wholly on the work area of its monitor
// XDG_CONFIG_HOME and the display come from the environment.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/fs/user_dirs.h"
#include "platform/shell/app.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/window.h"
#include "src/context/app_context.h"
#include "src/main/dispatch_command.h"
#include "src/windows/fullscreen.h"
#include "src/windows/library_window.h"
#include "src/windows/placement.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tolvenmark::fs::config_dir;

constexpr const char* kIdentifier = "com.tolvenmark.placement";
// A placement an X session left: a position, and a size larger than the headless output.
constexpr const char* kSavedPlacement =
    R"({"main":{"width":2400,"height":1500,"x":300,"y":200,"maximized":false,"fullscreen":false}})";

int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = {}) {
  if (!ok) ++failures;
  fmt::print("{} - {}{}\n", ok ? "ok" : "not ok", what, detail.empty() ? "" : " (" + detail + ")");
  std::fflush(stdout);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls a window query until it gives `wanted` or the limit passes.
template <typename Query>
bool wait_until(Query query, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (query()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string size_text(const Result<shell::PhysicalSize>& size) {
  return size ? fmt::format("{}x{}", size->width, size->height) : size.error();
}

constexpr int kFullscreenRounds = 4;

// Runs on its own thread: every window request goes to the main loop and waits there.
void drive(shell::App& app, shell::WebviewWindow& main, const fs::path& config) {
  auto knows = main.knows_position();
  check(knows && !*knows, "the shell knows no window positions on this display");
  check(!main.outer_position(), "no position is read on this display");

  auto monitors = main.available_monitors();
  check(monitors && !monitors->empty(), "the display has a monitor");
  if (!monitors || monitors->empty()) return;
  const auto area = monitors->front().work_area.size;

  // The restored size is larger than the output: the check shrinks it to the work area, moving nothing.
  auto checked = windows::keep_window_on_monitor(main);
  check(bool(checked), "the on-monitor check succeeds without positions", checked ? "" : checked.error());
  // The clamped size is given as the inner size: the window ends at most its decorations larger.
  const bool shrunk = wait_until([&] {
    auto size = main.inner_size();
    return size && size->width <= area.width && size->height <= area.height;
  });
  check(shrunk, "a window larger than the work area is shrunk onto it",
        fmt::format("inner {} in {}x{}", size_text(main.inner_size()), area.width, area.height));
  // A windowed size other than the output's, so that leaving fullscreen shows whether it came back.
  (void)main.set_inner_size({1000, 700});
  const bool resized = wait_until([&] {
    auto size = main.inner_size();
    return size && size->width == 1000 && size->height == 700;
  });
  check(resized, "the window takes a size asked of it", size_text(main.inner_size()));
  const auto windowed = main.inner_size();

  // Fullscreen and back, round after round: the placement is saved without a position and the size
  // comes back each time, exactly (the compositor's own idea of the windowed size, which it may send
  // late, would add up over the rounds).
  for (int round = 1; round <= kFullscreenRounds; ++round) {
    const auto name = [round](std::string_view what) { return fmt::format("{} (round {})", what, round); };
    auto entered = windows::toggle_fullscreen(app, main);
    check(entered && wait_until([&] { return main.is_fullscreen().value_or(false); }),
          name("the window enters fullscreen"));
    const auto saved = windows::read_windowed_state(read_text(config / windows::kFullscreenStateFile));
    check(saved && !saved->x && !saved->y && windowed && saved->width == windowed->width &&
              saved->height == windowed->height,
          name("the windowed placement is saved with its size and no position"),
          fmt::format("{} for {}: {}", read_text(config / windows::kFullscreenStateFile), size_text(windowed),
                      saved ? "read" : saved.error()));
    auto left = windows::toggle_fullscreen(app, main);
    check(left && wait_until([&] { return !main.is_fullscreen().value_or(true); }),
          name("the window leaves fullscreen"));
    const bool restored = wait_until([&] {
      auto size = main.inner_size();
      return size && windowed && size->width == windowed->width && size->height == windowed->height;
    });
    // A late size from the compositor comes after the window took the one asked of it.
    std::this_thread::sleep_for(500ms);
    const auto kept = main.inner_size();
    check(restored && kept && windowed && kept->width == windowed->width && kept->height == windowed->height,
          name("leaving fullscreen brings the windowed size back, and it stays"),
          fmt::format("{} before, {} after", size_text(windowed), size_text(kept)));
  }
}

std::string rect_text(const Result<shell::PhysicalPosition>& at, const Result<shell::PhysicalSize>& size) {
  if (!at || !size) return at ? size.error() : at.error();
  return fmt::format("{}x{} at {},{}", size->width, size->height, at->x, at->y);
}

// The work area of the monitor that the window (outer position and size) overlaps most.
std::optional<shell::WorkArea> work_area_of(const std::vector<shell::Monitor>& monitors, shell::PhysicalPosition at,
                                            shell::PhysicalSize size) {
  std::optional<shell::WorkArea> best;
  std::int64_t most = -1;
  for (const auto& monitor : monitors) {
    const std::int64_t left = std::max<std::int64_t>(at.x, monitor.position.x);
    const std::int64_t top = std::max<std::int64_t>(at.y, monitor.position.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{at.x} + size.width,
                                                      std::int64_t{monitor.position.x} + monitor.size.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{at.y} + size.height,
                                                       std::int64_t{monitor.position.y} + monitor.size.height);
    const std::int64_t shared = std::max<std::int64_t>(0, right - left) * std::max<std::int64_t>(0, bottom - top);
    if (shared > most) {
      most = shared;
      best = monitor.work_area;
    }
  }
  return best;
}

// Where the main window is put before the library window opens beside it, inside the work area.
struct MainPlace {
  const char* name;
  std::optional<shell::PhysicalSize> size;  // none: as the window manager placed it
  enum class Corner { none, top_left, bottom_right } corner = Corner::none;
  bool maximized = false;
};

void drive_library(shell::App& app, shell::WebviewWindow& main) {
  auto monitors = main.available_monitors();
  check(monitors && !monitors->empty(), "the display has a monitor");
  if (!monitors || monitors->empty()) return;
  const MainPlace places[] = {
      {"where the window manager put it", std::nullopt},
      {"at the bottom right of the work area", shell::PhysicalSize{1000, 700}, MainPlace::Corner::bottom_right},
      {"small, at the top left of the work area", shell::PhysicalSize{700, 500}, MainPlace::Corner::top_left},
      {"maximized", std::nullopt, MainPlace::Corner::none, true},
  };
  for (const auto& place : places) {
    const auto area = monitors->front().work_area;
    if (place.size) {
      (void)main.set_inner_size({std::min(place.size->width, area.size.width - 40),
                                 std::min(place.size->height, area.size.height - 60)});
      const auto outer = main.outer_size();
      if (outer) {
        const auto x = place.corner == MainPlace::Corner::top_left
                           ? area.position.x
                           : area.position.x + static_cast<std::int32_t>(area.size.width - outer->width);
        const auto y = place.corner == MainPlace::Corner::top_left
                           ? area.position.y
                           : area.position.y + static_cast<std::int32_t>(area.size.height - outer->height);
        (void)main.set_outer_position({x, y});
      }
    }
    if (place.maximized) {
      (void)main.maximize();
      wait_until([&] { return main.is_maximized().value_or(false); });
    }
    const auto main_at = main.outer_position();
    const auto main_size = main.outer_size();
    auto created = app.create_window(windows::library_window_spec(app));
    check(bool(created), fmt::format("the library window opens beside the main window {}", place.name),
          created ? "" : created.error());
    if (!created) continue;
    auto& library = **created;
    const auto at = library.outer_position();
    const auto size = library.outer_size();
    const auto inner = library.inner_size();
    const auto home = main_at && main_size ? work_area_of(*monitors, *main_at, *main_size) : std::nullopt;
    bool on_area = false;
    if (at && size && home) {
      on_area = at->x >= home->position.x && at->y >= home->position.y &&
                std::int64_t{at->x} + size->width <= std::int64_t{home->position.x} + home->size.width &&
                std::int64_t{at->y} + size->height <= std::int64_t{home->position.y} + home->size.height;
    }
    check(on_area, fmt::format("beside the main window {}, the library window lies wholly on the work area of the "
                               "main window's monitor", place.name),
          fmt::format("library {}, main {}, work area {}", rect_text(at, size), rect_text(main_at, main_size),
                      home ? fmt::format("{}x{} at {},{}", home->size.width, home->size.height, home->position.x,
                                         home->position.y)
                           : "none"));
    // Its size is the one it asks for where that fits with its frame, and never below its minimum.
    bool sized = false;
    if (inner && size && home) {
      const bool fits = 800 + (size->width - inner->width) <= home->size.width &&
                        680 + (size->height - inner->height) <= home->size.height;
      sized = fits ? inner->width == 800 && inner->height == 680
                   : inner->width >= 640 && inner->height >= 480 && inner->width <= 800 && inner->height <= 680;
    }
    check(sized, fmt::format("beside the main window {}, the library window keeps its size where it fits", place.name),
          size_text(inner));
    (void)library.close();
    wait_until([&] { return app.get_webview_window(windows::kLibraryWindow) == nullptr; });
  }
}

// Builds the shell with the client's window-position store, opens "main" on a blank page and runs
// `driver` on a thread of its own (every window request goes to the main loop and waits there);
// `on_event` sees the run events and ends the process.
using Driver = std::function<void(shell::App&, shell::WebviewWindow&)>;
int run_probe(Driver driver, shell::RunEventHandler on_event) {
  auto context = context::build_app_context(local_pages::make_embedded_pages(), main::command_rules());
  shell::ShellContext shell_context{
      .product_name = "Tolvenmark",
      .version = "0.0.0",
      .identifier = kIdentifier,
      .pages = std::shared_ptr<const shell::LocalPageServer>(context, &context->page_server),
      .gate = nullptr,
      .icon = context->default_window_icon,
  };
  shell::AppBuilder builder;
  builder.window_state({.file_name = ".window-state.json", .denylist = {std::string(windows::kLibraryWindow)}})
      .setup([driver = std::move(driver)](shell::App& app) -> Result<void> {
        shell::WindowSpec spec;
        spec.label = windows::kMainWindow;
        spec.url = "about:blank";
        spec.title = "Tolvenmark";
        spec.inner_size = {1280, 800};
        spec.min_inner_size = shell::LogicalSize{320, 240};
        auto main = TM_TRY(app.create_window(std::move(spec)));
        std::thread([&app, main, driver] {
          driver(app, *main);
          (void)main->close();
        }).detach();
        return {};
      });
  auto app = shell::gtk::build(std::move(builder), std::move(shell_context));
  if (!app) {
    fmt::print("not ok - the shell is built: {}\n", app.error());
    return 1;
  }
  (*app)->run(std::move(on_event));
  return 1;  // not reached: the handler ends the process
}

int run_library(const fs::path& out) {
  fs::create_directories(out);
  return run_probe(drive_library, [](shell::App&, const shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::window || event.window_event != shell::WindowEventKind::destroyed ||
        event.label != windows::kMainWindow) {
      return;
    }
    std::fflush(stdout);
    std::_Exit(failures == 0 ? 0 : 1);
  });
}

int run(const fs::path& out) {
  fs::create_directories(out);
  auto config = config_dir(kIdentifier);
  if (!config) {
    fmt::print("not ok - the configuration directory: {}\n", config.error());
    return 1;
  }
  fs::create_directories(*config);
  std::ofstream(*config / ".window-state.json", std::ios::binary) << kSavedPlacement;
  const fs::path directory = *config;
  const fs::path state_file = *config / ".window-state.json";
  return run_probe(
      [directory](shell::App& app, shell::WebviewWindow& main) { drive(app, main, directory); },
      [state_file](shell::App& running, const shell::RunEvent& event) {
        if (event.kind != shell::RunEvent::Kind::window || event.window_event != shell::WindowEventKind::destroyed) {
          return;
        }
        running.cleanup_before_exit();
        // The store keeps what the window had: its size and states, and no position it never had.
        const auto stored = nlohmann::json::parse(read_text(state_file), nullptr, false);
        const bool kept = stored.is_object() && stored.contains(windows::kMainWindow) &&
                          stored[windows::kMainWindow].value("width", 0) == 1000 &&
                          stored[windows::kMainWindow].value("height", 0) == 700 &&
                          !stored[windows::kMainWindow].contains("x") && !stored[windows::kMainWindow].contains("y") &&
                          stored[windows::kMainWindow].value("fullscreen", true) == false;
        check(kept, "the stored placement keeps the size and no position", read_text(state_file));
        std::fflush(stdout);
        std::_Exit(failures == 0 ? 0 : 1);
      });
}

}  // namespace
}  // namespace tolvenmark::e2e

int main(int argc, char** argv) {
  if (argc < 2 || (std::string_view(argv[1]) == "library" && argc < 3)) {
    std::fprintf(stderr, "usage: %s [library] OUT_DIR\n", argv[0]);
    return 2;
  }
  if (std::string_view(argv[1]) == "library") return tolvenmark::e2e::run_library(argv[2]);
  return tolvenmark::e2e::run(argv[1]);
}
