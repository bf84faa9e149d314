#include "app/absent.hpp"

#include "shell/settings_snapshot.hpp"

namespace zelvane::app {

core::json::Value AbsentSync::status() { return shell::settings_sync_status(state_); }

std::string AbsentSync::device_name() { return shell::default_device_name(); }

const std::vector<std::string>& absent_commands() {
  static const std::vector<std::string> names = {
      // Office documents.
      "pick_and_open_file", "save_local_copy", "set_office_folder",
      // Folder sync.
      "sync_add", "sync_remove", "sync_update", "sync_pause_all", "sync_now", "sync_resolve_deletes", "sync_status",
      "open_sync_folder",
      // Remote control and the share panel.
      "control_status", "control_begin", "control_end", "remote_input", "control_open_settings", "control_stop",
      "share_panel_open", "share_panel_update", "share_panel_close", "share_panel_state", "share_panel_action",
      "share_panel_resize",
      // The secure browser.
      "secure_browser_open", "secure_browser_update_credentials", "secure_browser_close"};
  return names;
}

}  // namespace zelvane::app
