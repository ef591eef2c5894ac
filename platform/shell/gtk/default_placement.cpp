/*
 * Places a window relative to screen monitors by plain rectangle arithmetic. monitor_of picks the
 * monitor whose geometry a frame overlaps most, centre_on fits and centres a frame on one work
 * area, and place_beside chains the two. inside tests whether a frame lies wholly in an area.
 */
#include "platform/shell/gtk/default_placement.h"

#include <algorithm>
#include <cstdint>

namespace tolvenmark::shell::gtk {

namespace {

// Area of intersection, computed in 64 bits so edge sums and the product cannot overflow int;
// disjoint or merely touching rectangles give 0.
std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t w = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width) -
                         std::max(a.x, b.x);
  const std::int64_t h = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height) -
                         std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::optional<std::size_t> monitor_of(const Rect& frame, const std::vector<ScreenMonitor>& monitors,
                                      std::size_t primary) {
  if (monitors.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  std::int64_t most = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto shared = overlap(frame, monitors[i].geometry);
    // Strict comparison keeps the first of equal overlaps, and since most starts at 0, a frame
    // touching no monitor leaves best empty.
    if (shared > most) {
      most = shared;
      best = i;
    }
  }
  if (best) return best;
  // An out-of-range primary falls back to monitor 0.
  return primary < monitors.size() ? primary : 0;
}

Placed centre_on(const Rect& area, ClientSize size, Decorations decorations) {
  const int across = decorations.left + decorations.right;
  const int down = decorations.top + decorations.bottom;
  // A minimum larger than the work area wins: the window cannot be made smaller than it allows.
  const int width = std::max(size.min_width, std::min(size.width, area.width - across));
  // Example: work width 1000, decorations 10+10, width 1200 gives min(1200, 980) = 980 and x
  // offset (1000-980-20)/2 = 0; a minimum of 1100 wins, and the negative offset is clamped to 0.
  const int height = std::max(size.min_height, std::min(size.height, area.height - down));
  return Placed{
      .x = area.x + std::max(0, (area.width - width - across) / 2),
      .y = area.y + std::max(0, (area.height - height - down) / 2),
      .width = width,
      .height = height,
  };
}

std::optional<Placed> place_beside(const Rect& beside, const std::vector<ScreenMonitor>& monitors, std::size_t primary,
                                   ClientSize size, Decorations decorations) {
  const auto monitor = monitor_of(beside, monitors, primary);
  // Empty only when there are no monitors.
  if (!monitor) return std::nullopt;
  return centre_on(monitors[*monitor].work_area, size, decorations);
}

bool inside(const Rect& frame, const Rect& area) {
  return frame.x >= area.x && frame.y >= area.y &&
         std::int64_t{frame.x} + frame.width <= std::int64_t{area.x} + area.width &&
         std::int64_t{frame.y} + frame.height <= std::int64_t{area.y} + area.height;
}

}  // namespace tolvenmark::shell::gtk
