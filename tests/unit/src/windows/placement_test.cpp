// Whether a window sits well on a work area, and where a misplaced one goes.
#include <gtest/gtest.h>

#include "src/windows/placement.h"

namespace tolvenmark::windows {
namespace {

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::WorkArea;

// One 1920x1040 work area at the origin, so its right edge is x = 1920 and its bottom is y = 1040.
const WorkArea kArea{{0, 0}, {1920, 1040}};

// One table row: a window's top-left position and size, and whether the work area should accept
// it; name becomes the test's suffix.
struct FitCase {
  const char* name;
  PhysicalPosition position;
  PhysicalSize size;
  bool fits;
};

class Fits : public ::testing::TestWithParam<FitCase> {};

// The rows bound four limits. The size must fit the area and the top must not be above it. The top
// must sit at least 32 pixels above the bottom (y 1008 passes, 1009 fails). At least 160 pixels of
// width must overlap the area from either side (x 1760 with width 800 leaves 1920 - 1760 = 160).
TEST_P(Fits, FollowsTheFourRules) {
  EXPECT_EQ(window_fits_monitor(kArea, GetParam().position, GetParam().size), GetParam().fits);
}

INSTANTIATE_TEST_SUITE_P(
    Placement, Fits,
    ::testing::Values(FitCase{"Inside", {100, 100}, {1296, 839}, true},
                      FitCase{"ExactlyTheArea", {0, 0}, {1920, 1040}, true},
                      FitCase{"OnePixelTooWide", {0, 0}, {1921, 800}, false},
                      FitCase{"OnePixelTooHigh", {0, 0}, {800, 1041}, false},
                      FitCase{"TopAboveTheArea", {100, -1}, {800, 600}, false},
                      FitCase{"Top32Inside", {100, 1008}, {800, 600}, true},
                      FitCase{"Top31Inside", {100, 1009}, {800, 600}, false},
                      FitCase{"TitleBar20AboveTheBottom", {100, 1020}, {800, 600}, false},
                      FitCase{"Overlap160OnTheRight", {1760, 100}, {800, 600}, true},
                      FitCase{"Overlap159OnTheRight", {1761, 100}, {800, 600}, false},
                      FitCase{"Overlap160OnTheLeft", {-640, 100}, {800, 600}, true},
                      FitCase{"Overlap159OnTheLeft", {-641, 100}, {800, 600}, false},
                      // Sums near the ends of the 32-bit range do not wrap into a fit.
                      FitCase{"FarRight", {INT32_MAX - 10, 100}, {800, 600}, false},
                      FitCase{"FarDown", {100, INT32_MAX - 10}, {800, 600}, false}),
    [](const ::testing::TestParamInfo<FitCase>& p) { return std::string(p.param.name); });

// A monitor whose work area is its whole rectangle: origin (x, y), size w by h.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return Monitor{"m", {w, h}, {x, y}, 1.0, {{x, y}, {w, h}}};
}

// At x 2000 the window lies on the second monitor (x 1920 to 3520) and not on the first; fitting
// one monitor is enough for no correction.
TEST(Placement, AWindowThatFitsAnyMonitorStays) {
  const std::vector<Monitor> monitors{monitor(0, 0, 1920, 1040), monitor(1920, 0, 1600, 860)};
  EXPECT_EQ(correct_placement(PhysicalPosition{2000, 10}, {1296, 839}, monitors, monitors[0]), std::nullopt);
}

TEST(Placement, AMisplacedWindowIsClampedAndCentredOnTheTarget) {
  const std::vector<Monitor> monitors{monitor(0, 0, 1920, 1040), monitor(1920, 0, 1600, 860)};
  struct Case {
    const char* name;
    PhysicalPosition position;
    PhysicalSize size;
    // When empty, the rows expect the first monitor in the list to be the target.
    std::optional<Monitor> primary;
    MonitorCorrection expected;
  };
  // Centring uses integer halves: (1920 - 1296) / 2 = 312 and (1040 - 839) / 2 = 100. A 3016-wide
  // window is clamped to the second monitor's 1600 and placed at 1920 + 0, y (860 - 839) / 2 = 10.
  const std::vector<Case> cases{
      {"CentredOnThePrimary", {-5000, 0}, {1296, 839}, monitors[0], {{1296, 839}, PhysicalPosition{312, 100}}},
      {"WiderThanEveryArea", {0, 0}, {3016, 839}, monitors[1], {{1600, 839}, PhysicalPosition{1920, 10}}},
      {"HigherThanTheArea", {-5000, 0}, {800, 2000}, monitors[1], {{800, 860}, PhysicalPosition{2320, 0}}},
      {"NoPrimaryTakesTheFirst", {-5000, 0}, {1296, 839}, std::nullopt, {{1296, 839}, PhysicalPosition{312, 100}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correct_placement(c.position, c.size, monitors, c.primary), c.expected) << c.name;
  }
}

// The same 312 and 100 offsets as on an origin monitor, added to the negative work-area origin
// (-1920, -200).
TEST(Placement, AWorkAreaLeftOfTheOriginCentresWithSignedCoordinates) {
  const std::vector<Monitor> monitors{monitor(-1920, -200, 1920, 1040)};
  EXPECT_EQ(correct_placement(PhysicalPosition{5000, 5000}, {1296, 839}, monitors, monitors[0]),
            (MonitorCorrection{{1296, 839}, PhysicalPosition{-1920 + 312, -200 + 100}}));
}

// Where the display tells no window where it is, a window fits a monitor by its size alone, and the
// correction clamps the size and sets no position.
TEST(Placement, WithoutAPositionOnlyTheSizeIsCheckedAndCorrected) {
  const std::vector<Monitor> monitors{monitor(0, 0, 1920, 1040), monitor(1920, 0, 1600, 860)};
  struct Case {
    const char* name;
    PhysicalSize size;
    std::optional<Monitor> primary;
    std::optional<MonitorCorrection> expected;
  };
  // 1800x1000 fits the first area though not the second, so it stays. A height of 1200 exceeds
  // both areas and is cut to the target's 860, with the width kept.
  const std::vector<Case> cases{
      {"FitsTheLargerArea", {1800, 1000}, monitors[1], std::nullopt},
      {"FitsExactly", {1920, 1040}, monitors[0], std::nullopt},
      {"TooHighForEvery", {1296, 1200}, monitors[1], MonitorCorrection{{1296, 860}, std::nullopt}},
      {"TooWideForEvery", {4000, 600}, std::nullopt, MonitorCorrection{{1920, 600}, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correct_placement(std::nullopt, c.size, monitors, c.primary), c.expected) << c.name;
  }
}

// An empty monitor list gives no correction, even for a window far off at x -5000.
TEST(Placement, WithoutMonitorsNothingMoves) {
  EXPECT_EQ(correct_placement(PhysicalPosition{-5000, 0}, {1296, 839}, {}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tolvenmark::windows
