// Where the shell puts a window that comes without a placement of its own while another window of
// the program is in use (a second window the program opens from its menu): on the monitor of that
// window, centred on its work area and wholly on it, its size shrunk to fit (never below its
// minimum). Without such a window the window manager places the window. Logical pixels, as GDK
// gives them; pure arithmetic, so that a table of cases can hold every monitor layout.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tolvenmark::shell::gtk {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct ScreenMonitor {
  Rect geometry{};
  Rect work_area{};
};

// The window manager's decorations around a window's client area.
struct Decorations {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

struct ClientSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The frame's top-left corner and the client size to give the window.
struct Placed {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Placed&, const Placed&) = default;
};

// The monitor whose geometry the frame overlaps most (the first of equals); the primary monitor when
// it overlaps none. None without monitors.
std::optional<std::size_t> monitor_of(const Rect& frame, const std::vector<ScreenMonitor>& monitors,
                                      std::size_t primary);

// The window centred on the work area, shrunk so that its frame fits, never above or left of it.
Placed centre_on(const Rect& work_area, ClientSize size, Decorations decorations);

// The window on the work area of the monitor of `beside` (the frame of the program's window in use).
std::optional<Placed> place_beside(const Rect& beside, const std::vector<ScreenMonitor>& monitors, std::size_t primary,
                                   ClientSize size, Decorations decorations);

// Whether the frame lies wholly inside the area.
bool inside(const Rect& frame, const Rect& area);

}  // namespace tolvenmark::shell::gtk
