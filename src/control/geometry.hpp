#pragma once
// Monitor choice and window placement for remote control and the share
// panel, as pure functions over rectangles.
//
// Threading: pure; any thread.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "control/records.hpp"

namespace zelvane::control {

// Nearest integer, halves away from zero (std::round), saturated to the
// signed 32-bit range; not-a-number gives 0.
std::int32_t round_saturate(double v);

// How well a monitor fits the reported size W x H (lower is better):
// 3 when W or H is 0, 0 for the exact physical size, 1 for the logical size
// within 2 pixels, 2 for the aspect ratio within 1 %; none otherwise.
std::optional<int> monitor_match(std::uint32_t w, std::uint32_t h, const MonitorRect& m);

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// Index of the monitor to share, or none.
std::optional<std::size_t> pick_monitor(const std::vector<MonitorRect>& monitors, std::uint32_t w, std::uint32_t h,
                                        std::optional<Point> centre);

inline constexpr int kBannerWidth = 520;
inline constexpr int kBannerHeight = 48;
inline constexpr int kBannerTop = 6;

// The banner's top-left corner in physical pixels: centred on the monitor,
// 6 logical pixels below its top edge.
std::pair<std::int32_t, std::int32_t> banner_position(const MonitorRect& m);

// A monitor as a logical rectangle.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
LogicalRect logical_rect(const MonitorRect& m);

inline constexpr double kPanelWidth = 560;
inline constexpr double kPanelHeight = 56;

// Where the share panel opens, in logical pixels: the saved position when it
// overlaps a monitor by at least 48 x 48, else centred 12 below the top of the
// caller's monitor, else of the first monitor, else (40, 40).
std::pair<double, double> panel_position(std::optional<std::pair<double, double>> saved,
                                         const std::vector<LogicalRect>& monitors,
                                         std::optional<LogicalRect> caller_monitor);

// share_panel_resize's bounds: non-finite values become 560 x 56, others are
// clamped to 180..720 x 44..280.
std::pair<double, double> clamp_panel_size(double width, double height);

}  // namespace zelvane::control
