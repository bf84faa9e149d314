/*
 * Chooses the monitor to share and places the banner and panel, by arithmetic on rectangles alone.
 * pick_monitor ranks every monitor with monitor_match and breaks ties by the window's centre, then
 * by the primary flag. Banner results are physical pixels and panel results logical ones, so the
 * two kinds of rectangle must not be mixed.
 */
#include "control/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelvane::control {

std::int32_t round_saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are compared as doubles before the cast, because casting an out-of-range double to
  // an integer is undefined. Infinities end here too.
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::optional<int> monitor_match(std::uint32_t w, std::uint32_t h, const MonitorRect& m) {
  if (w == 0 || h == 0) return 3;
  if (m.width == w && m.height == h) return 0;
  const double s = effective_scale(m.scale);
  const double W = w, H = h, mw = m.width, mh = m.height;
  // A 3840 x 2160 monitor at effective scale 2 matches a reported 1920 x 1080 here.
  if (std::abs(mw / s - W) <= 2 && std::abs(mh / s - H) <= 2) return 1;
  const double want = W / H;
  // The error is relative to the reported ratio: 1920 x 1200 (1.6) against 1280 x 720 (1.78) is 10
  // % off and fails. H is not 0 here, and the max guards against a monitor height of 0.
  if (std::abs(mw / std::max(mh, 1.0) - want) / want < 0.01) return 2;
  return std::nullopt;
}

std::optional<std::size_t> pick_monitor(const std::vector<MonitorRect>& monitors, std::uint32_t w, std::uint32_t h,
                                        std::optional<Point> centre) {
  std::optional<int> best;
  std::vector<std::optional<int>> levels;
  for (const auto& m : monitors) {
    levels.push_back(monitor_match(w, h, m));
    if (levels.back() && (!best || *levels.back() < *best)) best = levels.back();
  }
  if (!best) return std::nullopt;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (levels[i] == best) candidates.push_back(i);
  }
  // With an unknown size every monitor is a candidate at level 3, so this then succeeds only when
  // there is a single monitor.
  if (candidates.size() == 1 && (monitors.size() == 1 || *best <= 2)) return candidates.front();
  if (centre) {
    for (std::size_t i : candidates) {
      const auto& m = monitors[i];
      // 64-bit sums: a monitor at the edge of the 32-bit range cannot overflow.
      if (m.x <= centre->x && centre->x < std::int64_t(m.x) + m.width && m.y <= centre->y &&
          centre->y < std::int64_t(m.y) + m.height) {
        return i;
      }
    }
  }
  // Size unknown and no monitor contains the centre: report none rather than guess.
  if (*best == 3) return std::nullopt;
  for (std::size_t i : candidates) {
    if (monitors[i].primary) return i;
  }
  return candidates.front();
}

std::pair<std::int32_t, std::int32_t> banner_position(const MonitorRect& m) {
  const double s = effective_scale(m.scale);
  // A monitor 3840 wide at x 0 with effective scale 2 gives (3840 - 1040) / 2 = 1400.
  return {round_saturate(double(m.x) + (double(m.width) - kBannerWidth * s) / 2),
          round_saturate(double(m.y) + kBannerTop * s)};
}

LogicalRect logical_rect(const MonitorRect& m) {
  const double s = effective_scale(m.scale);
  return {m.x / s, m.y / s, m.width / s, m.height / s};
}

namespace {

std::pair<double, double> top_centre(const LogicalRect& m) {
  // A monitor 1920 wide at the origin gives (680, 12).
  return {double(round_saturate(m.x + (m.width - kPanelWidth) / 2)), double(round_saturate(m.y + 12))};
}

}  // namespace

std::pair<double, double> panel_position(std::optional<std::pair<double, double>> saved,
                                         const std::vector<LogicalRect>& monitors,
                                         std::optional<LogicalRect> caller_monitor) {
  if (saved && std::isfinite(saved->first) && std::isfinite(saved->second)) {
    const auto [x, y] = *saved;
    for (const auto& m : monitors) {
      // Negative when the rectangles are apart. Each monitor is tested alone: a panel saved at x
      // 1880 on a 1920-wide monitor overlaps it by 40 and fails there.
      const double ox = std::min(x + kPanelWidth, m.x + m.width) - std::max(x, m.x);
      const double oy = std::min(y + kPanelHeight, m.y + m.height) - std::max(y, m.y);
      if (ox >= 48 && oy >= 48) return *saved;
    }
  }
  if (caller_monitor) return top_centre(*caller_monitor);
  if (!monitors.empty()) return top_centre(monitors.front());
  return {40, 40};
}

std::pair<double, double> clamp_panel_size(double width, double height) {
  // Infinity takes the default instead of the upper bound, and NaN is caught because std::clamp
  // would let it through.
  const double w = std::isfinite(width) ? std::clamp(width, 180.0, 720.0) : kPanelWidth;
  const double h = std::isfinite(height) ? std::clamp(height, 44.0, 280.0) : kPanelHeight;
  return {w, h};
}

}  // namespace zelvane::control
