// Fullscreen for the main window: the windowed placement is saved to ".fullscreen-window.json" in the
// configuration directory before the switch and restored after leaving, and the menu bar follows the
// state the window manager confirms. Reached from the menu item "fullscreen" and from a bare F11 while the page has the
// focus. A failure to save or restore the placement never stops the switch; it goes to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/controller.h"

namespace tolvenmark::shell {
class App;
class WebviewWindow;
}  // namespace tolvenmark::shell

namespace tolvenmark::windows {

inline constexpr std::string_view kFullscreenStateFile = ".fullscreen-window.json";

inline constexpr std::string_view kSavePlacementFailed = "保存全屏前窗口位置失败：";
inline constexpr std::string_view kRestorePlacementFailed = "恢复全屏前窗口位置失败：";
inline constexpr std::string_view kToggleFullscreenFailed = "切换全屏失败：";

// The windowed placement before fullscreen: inner size, outer position, maximized. The position is
// absent (x and y both) where the window shell knows no window positions.
struct WindowedState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::int32_t> x{};
  std::optional<std::int32_t> y{};
  bool maximized = false;
  friend bool operator==(const WindowedState&, const WindowedState&) = default;
};

// One compact object, members in the order above, no line break at the end; x and y are left out
// when there is no position.
std::string windowed_state_json(const WindowedState& state);
// An object with the five members (others are skipped) or an array of the five values; x and y may
// be left out (or null) together.
Result<WindowedState> read_windowed_state(std::string_view text);

// Reads the window's placement and writes the file (its directory created first).
// Removes the temporary files that a kill left while the windowed placement was being saved.
void remove_interrupted_placement_saves(const Result<std::filesystem::path>& config_dir);

Result<void> save_windowed_state(const Result<std::filesystem::path>& config_dir, shell::WebviewWindow& window);
// Reads the file and puts the window back: maximized, or the saved size and position when both
// dimensions are above zero (the position only where there is one and the shell can set it).
Result<void> restore_windowed_state(const Result<std::filesystem::path>& config_dir, shell::WebviewWindow& window);

// Switches the window into or out of fullscreen, saving the windowed placement first when entering.
// What follows the switch (the menu bar, and after leaving the saved placement and the on-monitor
// check) happens once the window manager has confirmed it: here when the request answered only
// after the confirmation, else in on_fullscreen_changed. The result is the request's, or that of
// what followed here.
Result<void> toggle_fullscreen(shell::App& app, shell::WebviewWindow& window);

// The window manager confirmed a fullscreen state of the main window: the menu bar follows it, and
// the confirmation that ends a switch out of fullscreen puts the saved placement back and the window
// on a monitor. Failures go to standard error. Main thread.
void on_fullscreen_changed(shell::App& app, shell::WebviewWindow& window, bool fullscreen);

// toggle_fullscreen for `main`, from the F11 handler; a failure goes to standard error only.
rt::Task<void> toggle_fullscreen_task(shell::App& app);

// The main webview's accelerator-key handler: a bare F11 is kept from the page, and its first key
// down (not an auto-repeat) starts toggle_fullscreen_task. Main thread; never blocks.
shell::HResult on_accelerator_key(shell::App& app, shell::AcceleratorKeyPressed& event);

}  // namespace tolvenmark::windows
