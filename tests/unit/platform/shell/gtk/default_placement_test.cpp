// Where the GTK shell opens a window that has no position of its own beside the window in use.
#include "platform/shell/gtk/default_placement.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvenmark::shell::gtk {
namespace {

// Two monitors side by side: the primary one with panels above and below, a taller one right of it.
const ScreenMonitor kLeft{{0, 0, 1600, 1000}, {0, 28, 1600, 936}};
const ScreenMonitor kRight{{1600, 0, 1280, 1024}, {1600, 0, 1280, 1024}};
// The window manager's frame: a title bar and thin borders.
constexpr Decorations kFrame{.left = 1, .right = 1, .top = 24, .bottom = 1};
// The map library window's size and minimum.
constexpr ClientSize kLibrary{.width = 800, .height = 680, .min_width = 640, .min_height = 480};

struct Case {
  std::string name;
  Rect beside;
  std::vector<ScreenMonitor> monitors;
  std::size_t primary;
  std::optional<Placed> placed;
};

TEST(DefaultPlacement, AWindowOpensWhollyOnTheWorkAreaOfTheWindowInUse) {
  const ScreenMonitor small{{0, 0, 1024, 600}, {0, 28, 1024, 536}};
  const ScreenMonitor tiny{{0, 0, 600, 400}, {0, 0, 600, 400}};
  const Case cases[] = {
      {"centred on the work area of the main window's monitor", {159, 83, 1282, 825}, {kLeft, kRight}, 0,
       Placed{399, 143, 800, 680}},
      {"on the monitor the main window overlaps most", {1500, 100, 1000, 700}, {kLeft, kRight}, 0,
       Placed{1839, 159, 800, 680}},
      {"the main window at the work area's bottom right changes nothing", {1000, 500, 600, 464}, {kLeft, kRight}, 1,
       Placed{399, 143, 800, 680}},
      {"shrunk to a work area lower than the window", {0, 28, 1024, 536}, {small}, 0, Placed{111, 28, 800, 511}},
      {"never below its minimum, from the work area's corner", {0, 0, 600, 400}, {tiny}, 0, Placed{0, 0, 640, 480}},
      {"the primary monitor when the main window is on none", {-3000, -3000, 800, 600}, {kLeft, kRight}, 1,
       Placed{1839, 159, 800, 680}},
      {"nothing without monitors", {0, 0, 800, 600}, {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_beside(c.beside, c.monitors, c.primary, kLibrary, kFrame), c.placed) << c.name;
  }
}

TEST(DefaultPlacement, AFrameIsInsideAWorkAreaOnlyWithAllFourEdges) {
  const Rect area{0, 28, 1600, 936};
  EXPECT_TRUE(inside({399, 143, 802, 705}, area));
  EXPECT_TRUE(inside({798, 259, 802, 705}, area));   // touching the right and bottom edges
  EXPECT_FALSE(inside({800, 335, 802, 705}, area));  // runs off the bottom and the right
  EXPECT_FALSE(inside({0, 20, 802, 705}, area));     // under the top panel
}

}  // namespace
}  // namespace tolvenmark::shell::gtk
