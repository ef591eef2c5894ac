// Keeping a window usable on the user's screens: a window that does not sit well on any monitor's
// work area is brought back, shrunk to the target work area and centred on it; and the menu bar is
// shown exactly when the window is not fullscreen. All numbers are physical pixels as the shell
// reports them.
#pragma once

#include <optional>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/types.h"

namespace tolvenmark::shell {
class WebviewWindow;
}

namespace tolvenmark::windows {

// At least the window's top 32 pixels lie inside the work area vertically.
inline constexpr std::int64_t kVisibleTitleHeight = 32;
// The horizontal overlap with the work area is more than this.
inline constexpr std::int64_t kMinimumOverlapExclusive = 159;

// The window (outer position and outer size) is no larger than the work area, its top edge is not
// above it, its top 32 pixels are inside it, and it overlaps it horizontally by at least 160
// pixels. The left and right edges may lie outside.
bool window_fits_monitor(const shell::WorkArea& area, shell::PhysicalPosition position, shell::PhysicalSize size);

// Where a misplaced window goes: the inner size to set and the outer position to set (none where
// window positions are unknown).
struct MonitorCorrection {
  shell::PhysicalSize inner_size{};
  std::optional<shell::PhysicalPosition> outer_position{};
  friend bool operator==(const MonitorCorrection&, const MonitorCorrection&) = default;
};

// Nothing when the window fits some monitor or there is no monitor at all; otherwise the window
// clamped to the target's work area (the primary monitor, else the first one) and centred by the
// clamped size. Without a position (the display places windows itself and tells no one where) a
// window fits a monitor by its size alone, and the correction is a size only.
std::optional<MonitorCorrection> correct_placement(std::optional<shell::PhysicalPosition> position,
                                                   shell::PhysicalSize outer_size,
                                                   const std::vector<shell::Monitor>& monitors,
                                                   const std::optional<shell::Monitor>& primary);

// A fullscreen or maximized window is left alone. Where the window shell knows no positions, only
// the size is checked and corrected. Fails with the first failing window request.
Result<void> keep_window_on_monitor(shell::WebviewWindow& window);

// Hides the application menu bar of a fullscreen window and shows it otherwise.
Result<void> sync_menu_bar(shell::WebviewWindow& window);

}  // namespace tolvenmark::windows
