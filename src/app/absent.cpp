#include "app/absent.hpp"

namespace zelvane::app {

const std::vector<std::string>& absent_commands() {
  static const std::vector<std::string> names = {
      // Remote control and the share panel.
      "control_status", "control_begin", "control_end", "remote_input", "control_open_settings", "control_stop",
      "share_panel_open", "share_panel_update", "share_panel_close", "share_panel_state", "share_panel_action",
      "share_panel_resize"};
  return names;
}

}  // namespace zelvane::app
