/*
 * Checks the arithmetic that ties sizes and positions to monitors, mostly with tables of cases.
 * One group grades how well a width and height fit a monitor and then picks a monitor from a list,
 * using a centre point or the primary flag to settle ties. The other places the banner and the
 * share panel and bounds the panel's size. MonitorRect carries pixels and a scale, while
 * LogicalRect is already divided by the scale, so the two must not be mixed.
 */
#include "control/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelvane::control {
namespace {

// Takes the scale near the end so that it can default to 1, whereas MonitorRect itself has it
// first.
MonitorRect mon(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1, bool primary = false) {
  return MonitorRect{scale, x, y, w, h, primary};
}

// A lower level is a better fit. At scale 2 a 3840x2160 monitor is 1920x1080 logically, so
// 1918x1082 is off by 2 each way and still gets level 1. 1280x720 shares only the 16:9 shape and
// gets level 2.
TEST(MonitorMatch, Levels) {
  struct Case {
    std::uint32_t w, h;
    MonitorRect m;
    std::optional<int> level;
  } cases[] = {
      {0, 0, mon(0, 0, 1920, 1080), 3},
      {1920, 0, mon(0, 0, 1920, 1080), 3},  // a zero side is level 3 whatever the monitor
      {1920, 1080, mon(0, 0, 1920, 1080), 0},
      {1920, 1080, mon(0, 0, 3840, 2160, 2), 1},
      {1918, 1082, mon(0, 0, 3840, 2160, 2), 1},  // logical size within 2 pixels
      {1280, 720, mon(0, 0, 1920, 1080), 2},      // same aspect ratio
      {1000, 1000, mon(0, 0, 1920, 1080), std::nullopt},
      {1920, 1080, mon(0, 0, 1920, 1080, 0), 0},  // scale 0 counts as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_match(c.w, c.h, c.m), c.level) << c.w << "x" << c.h << " on " << c.m.width << "x" << c.m.height;
  }
}

TEST(PickMonitor, ChoosesAsTheRulesSay) {
  const auto left = mon(0, 0, 1920, 1080);
  const auto right = mon(1920, 0, 1920, 1080);
  const auto right_primary = mon(1920, 0, 1920, 1080, 1, true);
  // The left monitor covers x from 0 to 1919 and the right one from 1920 to 3839, so 2500 lies on
  // the right.
  const Point in_right{2500, 500};
  const Point nowhere{-5000, -5000};
  struct Case {
    const char* what;
    std::vector<MonitorRect> monitors;
    std::uint32_t w, h;
    std::optional<Point> centre;
    // An index into monitors; nullopt means that none was chosen.
    std::optional<std::size_t> chosen;
  } cases[] = {
      {"empty list", {}, 0, 0, std::nullopt, std::nullopt},
      {"one monitor, no size", {left}, 0, 0, std::nullopt, 0},
      {"two monitors, no size, centre on the right", {left, right}, 0, 0, in_right, 1},
      {"two monitors, no size, centre on neither", {left, right}, 0, 0, nowhere, std::nullopt},
      {"two monitors, no size, no centre", {left, right}, 0, 0, std::nullopt, std::nullopt},
      {"exact match beats logical match", {mon(0, 0, 3840, 2160, 2), mon(3840, 0, 1920, 1080)}, 1920, 1080,
       std::nullopt, 1},
      {"identical monitors, centre decides", {left, right}, 1920, 1080, in_right, 1},
      {"identical monitors, no centre: the primary", {left, right_primary}, 1920, 1080, nowhere, 1},
      {"identical monitors, no primary: the first", {left, right}, 1920, 1080, std::nullopt, 0},
      {"nothing fits", {left, right}, 1000, 1000, in_right, std::nullopt},
      {"centre at the far edge of the 32-bit range",
       {mon(std::numeric_limits<std::int32_t>::max() - 10, 0, 4000000000u, 100), left}, 0, 0,
       Point{std::int64_t(std::numeric_limits<std::int32_t>::max()) + 5, 50}, 0},
  };
  // In the last case the monitor starts at 2147483637 and is 4000000000 wide, so its right edge
  // does not fit in 32 bits. The sum must be done in a wider type, or the centre at 2147483652
  // would seem to lie outside.
  for (const auto& c : cases) {
    EXPECT_EQ(pick_monitor(c.monitors, c.w, c.h, c.centre), c.chosen) << c.what;
  }
}

// The numbers imply a banner 520 logical pixels wide: (1920 - 520) / 2 = 700. At scale 2 it takes
// 1040 pixels, giving (3840 - 1040) / 2 = 1400 and a top gap of 12. A scale of -1 counts as 1.
TEST(Placement, BannerIsCentredSixLogicalPixelsBelowTheTop) {
  struct Case {
    MonitorRect m;
    std::pair<std::int32_t, std::int32_t> at;
  } cases[] = {
      {mon(0, 0, 1920, 1080), {700, 6}},
      {mon(-1920, 0, 1920, 1080), {-1220, 6}},
      {mon(0, 0, 3840, 2160, 2), {1400, 12}},
      {mon(0, 0, 1921, 1080), {701, 6}},  // 700.5 rounds away from zero
      {mon(0, 0, 1920, 1080, -1), {700, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(banner_position(c.m), c.at) << c.m.x << "," << c.m.width;
}

TEST(Placement, RoundSaturates) {
  EXPECT_EQ(round_saturate(-960.5), -961);
  EXPECT_EQ(round_saturate(std::nan("")), 0);
  // Converting a double that is out of range to an integer is undefined in C++, so the value has
  // to be limited before the cast.
  EXPECT_EQ(round_saturate(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_saturate(-1e12), std::numeric_limits<std::int32_t>::min());
}

// A saved position is kept only if at least 48 pixels of the panel overlap a monitor. Otherwise
// the panel, 560 wide, is centred 12 below the top: (1920 - 560) / 2 = 680, and on the second
// monitor 1920 + (1280 - 560) / 2 = 2280. With no monitor at all it falls back to 40, 40.
TEST(Placement, SharePanelPosition) {
  const LogicalRect screen{0, 0, 1920, 1080};
  const LogicalRect second{1920, 0, 1280, 1024};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::optional<std::pair<double, double>> saved;
    std::vector<LogicalRect> monitors;
    std::optional<LogicalRect> caller;
    std::pair<double, double> at;
  } cases[] = {
      {"saved position off every monitor", std::pair{3000.0, 20.0}, {screen}, screen, {680, 12}},
      {"saved position overlapping by exactly 48", std::pair{1920.0 - 48, 1080.0 - 48}, {screen}, screen,
       {1872, 1032}},
      {"saved position overlapping by 47", std::pair{1920.0 - 47, 100.0}, {screen}, screen, {680, 12}},
      {"saved position kept unrounded", std::pair{10.25, 20.75}, {screen}, screen, {10.25, 20.75}},
      {"non-finite saved position", std::pair{inf, 20.0}, {screen}, screen, {680, 12}},
      {"the caller's monitor", std::nullopt, {screen, second}, second, {2280, 12}},
      {"no caller monitor: the first", std::nullopt, {second, screen}, std::nullopt, {2280, 12}},
      {"no monitors at all", std::nullopt, {}, std::nullopt, {40, 40}},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_position(c.saved, c.monitors, c.caller), c.at) << c.what;
}

TEST(Placement, PanelSizeBounds) {
  const double nan = std::nan("");
  // The parentheses around the pair keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(clamp_panel_size(1000, 10), (std::pair{720.0, 44.0}));
  EXPECT_EQ(clamp_panel_size(100, 300), (std::pair{180.0, 280.0}));
  // Values that are not finite give the default size; infinity does not become the upper bound of
  // 280.
  EXPECT_EQ(clamp_panel_size(nan, std::numeric_limits<double>::infinity()), (std::pair{560.0, 56.0}));
  EXPECT_EQ(clamp_panel_size(400.5, 60), (std::pair{400.5, 60.0}));
}

TEST(Placement, LogicalRectDividesByScale) {
  const auto r = logical_rect(mon(3840, 0, 3840, 2160, 2));
  EXPECT_EQ(r.x, 1920);
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1080);
}

}  // namespace
}  // namespace zelvane::control
