/*
 * Decides whether a window sits usably on some monitor and, if it does not, moves it to the
 * primary monitor, or else the first one, shrunk to that monitor's work area and centred.
 * window_fits_monitor tests one area, fits_any extends the test to a list and to an unknown
 * position, correct_placement computes the new geometry, and keep_window_on_monitor reads the live
 * window and applies it.
 */
#include "src/windows/placement.h"

#include <algorithm>

#include "platform/shell/window.h"

namespace tolvenmark::windows {

bool window_fits_monitor(const shell::WorkArea& area, shell::PhysicalPosition position, shell::PhysicalSize size) {
  // 64-bit sums: positions near the ends of the 32-bit range must not wrap.
  const std::int64_t x = position.x, y = position.y, w = size.width, h = size.height;
  const std::int64_t ax = area.position.x, ay = area.position.y, aw = area.size.width, ah = area.size.height;
  // The example below uses an area at (0,0) that is 1920 by 1080 and a window at x=1800 that is
  // 800 wide. Its overlap is min(2600,1920) - max(1800,0) = 120, which is not above 159, so the
  // window does not fit.
  if (w > aw || h > ah) return false;
  if (y < ay) return false;
  if (y + kVisibleTitleHeight > ay + ah) return false;
  const std::int64_t overlap = std::min(x + w, ax + aw) - std::max(x, ax);
  return overlap > kMinimumOverlapExclusive;
}

namespace {

// Whether the window fits the work area; by its size alone when its position is unknown.
bool fits(const shell::WorkArea& area, const std::optional<shell::PhysicalPosition>& position,
          shell::PhysicalSize size) {
  if (position) return window_fits_monitor(area, *position, size);
  // Without a position, only the size is compared, so any window no larger than some work area
  // counts as fitting.
  return size.width <= area.size.width && size.height <= area.size.height;
}

bool fits_any(const std::vector<shell::Monitor>& monitors, const std::optional<shell::PhysicalPosition>& position,
              shell::PhysicalSize size) {
  for (const auto& monitor : monitors) {
    if (fits(monitor.work_area, position, size)) return true;
  }
  return false;
}

}  // namespace

std::optional<MonitorCorrection> correct_placement(std::optional<shell::PhysicalPosition> position,
                                                   shell::PhysicalSize outer_size,
                                                   const std::vector<shell::Monitor>& monitors,
                                                   const std::optional<shell::Monitor>& primary) {
  // An empty monitor list makes fits_any false. With no primary monitor either, the next line then
  // finds no target and nothing is corrected.
  if (fits_any(monitors, position, outer_size)) return std::nullopt;
  const shell::Monitor* target = primary ? &*primary : (monitors.empty() ? nullptr : &monitors.front());
  if (!target) return std::nullopt;
  const auto& area = target->work_area;
  // Each clamped dimension is at most the area's, so the unsigned differences below cannot wrap.
  // Example: an outer size of 2000 by 900 on an area at (100,0) that is 1920 by 1040 gives 1920 by
  // 900. The position is then x = 100 + 0/2 = 100 and y = 0 + 140/2 = 70.
  const std::uint32_t width = std::min(outer_size.width, area.size.width);
  const std::uint32_t height = std::min(outer_size.height, area.size.height);
  if (!position) return MonitorCorrection{{width, height}, std::nullopt};
  // 32-bit arithmetic read as signed, as the desktop's own coordinates are.
  const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(area.position.x) + (area.size.width - width) / 2);
  const auto y =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(area.position.y) + (area.size.height - height) / 2);
  return MonitorCorrection{{width, height}, shell::PhysicalPosition{x, y}};
}

Result<void> keep_window_on_monitor(shell::WebviewWindow& window) {
  if (TM_TRY(window.is_fullscreen())) return {};
  if (TM_TRY(window.is_maximized())) return {};
  std::optional<shell::PhysicalPosition> position;
  // The position is read only where the shell tracks positions. Otherwise it stays empty, and the
  // checks below go by size alone.
  if (TM_TRY(window.knows_position())) position = TM_TRY(window.outer_position());
  const auto size = TM_TRY(window.outer_size());
  const auto monitors = TM_TRY(window.available_monitors());
  // The primary monitor is asked only when the window has to move.
  if (fits_any(monitors, position, size)) return {};
  const auto primary = TM_TRY(window.primary_monitor());
  const auto correction = correct_placement(position, size, monitors, primary);
  if (!correction) return {};
  TM_TRY_VOID(window.set_inner_size(correction->inner_size));
  if (correction->outer_position) TM_TRY_VOID(window.set_outer_position(*correction->outer_position));
  return {};
}

Result<void> sync_menu_bar(shell::WebviewWindow& window) {
  if (TM_TRY(window.is_fullscreen())) return window.hide_menu();
  return window.show_menu();
}

}  // namespace tolvenmark::windows
