#pragma once
// The subsystems this program does not have yet, each as one explicit
// stand-in: their queries answer as a program without them would, their
// actions do nothing, and their page commands are never registered, so the
// dispatcher answers "Command … is not available".
//
// Threading: any thread.

#include <optional>
#include <string>
#include <vector>

#include "control/control_api.hpp"

namespace zelvane::app {

class AbsentControl final : public control::ControlApi {
 public:
  std::optional<std::string> active_control_window() override { return std::nullopt; }
  void stop_control(const std::string&) override {}
  std::optional<std::string> share_panel_target() override { return std::nullopt; }
  void close_share_panel() override {}
};

// The page commands of the absent subsystems, in the command table's order.
const std::vector<std::string>& absent_commands();

}  // namespace zelvane::app
