#pragma once
// The plain records of remote control: the monitor that is shared and
// controlled, and one granted session.
//
// Threading: plain values; whoever holds one owns it.

#include <chrono>
#include <cstdint>
#include <string>

namespace zelvane::control {

// One monitor in physical pixels of the X screen.
struct MonitorRect {
  double scale = 1.0;  // 0 or less counts as 1.0 wherever it is used
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorRect&) const = default;
};

inline double effective_scale(double scale) { return scale > 0 ? scale : 1.0; }

struct ControlSession {
  std::string controller;  // sanitised, 1 to 200 characters; compared byte for byte
  std::string name;        // sanitised, at most 120 characters, "?" when empty
  std::string window;      // label of the window that began the session
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_input;
  MonitorRect monitor;
  std::uint64_t id = 0;
};

}  // namespace zelvane::control
