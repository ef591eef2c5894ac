// Window placement on the GTK shell where the display tells no window where it is (a Wayland
// session): a window restored from a placement saved with a position, the on-monitor check, a
// fullscreen round trip, and what the program stores at exit. Reads the window through the shell and
// the files the program writes; prints "ok - ..." or "not ok - ..." lines and ends 0 when all held.
//   placement_probe OUT_DIR    (XDG_CONFIG_HOME and the display come from the environment)
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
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
#include "src/windows/fullscreen.h"
#include "src/windows/placement.h"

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

  // Fullscreen and back: the placement is saved without a position and the size comes back.
  auto entered = windows::toggle_fullscreen(app, main);
  check(entered && wait_until([&] { return main.is_fullscreen().value_or(false); }), "the window enters fullscreen");
  const auto saved = windows::read_windowed_state(read_text(config / windows::kFullscreenStateFile));
  check(saved && !saved->x && !saved->y && windowed && saved->width == windowed->width &&
            saved->height == windowed->height,
        "the windowed placement is saved with its size and no position",
        fmt::format("{} for {}: {}", read_text(config / windows::kFullscreenStateFile), size_text(windowed),
                    saved ? "read" : saved.error()));
  auto left = windows::toggle_fullscreen(app, main);
  check(left && wait_until([&] { return !main.is_fullscreen().value_or(true); }), "the window leaves fullscreen");
  const bool restored = wait_until([&] {
    auto size = main.inner_size();
    return size && windowed && size->width == windowed->width && size->height == windowed->height;
  });
  check(restored, "leaving fullscreen brings the windowed size back",
        fmt::format("{} before, {} after", size_text(windowed), size_text(main.inner_size())));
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

  auto context = context::build_app_context(context::make_embedded_pages());
  shell::ShellContext shell_context{
      .product_name = "Tolvenmark",
      .version = "0.0.0",
      .identifier = kIdentifier,
      .pages = std::shared_ptr<const shell::LocalPageServer>(context, &context->page_server),
      .gate = nullptr,
      .icon = context->default_window_icon,
  };
  const fs::path directory = *config;
  shell::AppBuilder builder;
  builder.window_state({.file_name = ".window-state.json", .denylist = {"library"}})
      .setup([directory](shell::App& app) -> Result<void> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = "about:blank";
        spec.title = "Tolvenmark";
        spec.inner_size = {1280, 800};
        spec.min_inner_size = shell::LogicalSize{320, 240};
        auto main = TM_TRY(app.create_window(std::move(spec)));
        std::thread([&app, main, directory] {
          drive(app, *main, directory);
          (void)main->close();
        }).detach();
        return {};
      });
  auto app = shell::gtk::build(std::move(builder), std::move(shell_context));
  if (!app) {
    fmt::print("not ok - the shell is built: {}\n", app.error());
    return 1;
  }
  const fs::path state_file = *config / ".window-state.json";
  (*app)->run([state_file](shell::App& running, const shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::window || event.window_event != shell::WindowEventKind::destroyed) return;
    running.cleanup_before_exit();
    // The store keeps what the window had: its size and states, and no position it never had.
    const auto stored = nlohmann::json::parse(read_text(state_file), nullptr, false);
    const bool kept = stored.is_object() && stored.contains("main") && stored["main"].value("width", 0) == 1000 &&
                      stored["main"].value("height", 0) == 700 && !stored["main"].contains("x") &&
                      !stored["main"].contains("y") && stored["main"].value("fullscreen", true) == false;
    check(kept, "the stored placement keeps the size and no position", read_text(state_file));
    std::fflush(stdout);
    std::_Exit(failures == 0 ? 0 : 1);
  });
  return 1;  // not reached: the shell ends the process
}

}  // namespace
}  // namespace tolvenmark::e2e

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  return tolvenmark::e2e::run(argv[1]);
}
