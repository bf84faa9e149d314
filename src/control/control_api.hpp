#pragma once
// What remote control and the share panel offer the rest of the program.
//
// Threading: any thread.

#include <optional>
#include <string>

namespace zelvane::control {

class ControlApi {
 public:
  virtual ~ControlApi() = default;
  // The label of the window remote control runs for, if it runs.
  virtual std::optional<std::string> active_control_window() = 0;
  // Ends remote control with a reason ("navigation", "banner", "hotkey", ...).
  virtual void stop_control(const std::string& reason) = 0;
  // The label of the meeting window that opened the share panel, if it is open.
  virtual std::optional<std::string> share_panel_target() = 0;
  virtual void close_share_panel() = 0;
};

}  // namespace zelvane::control
