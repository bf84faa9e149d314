#include "app/absent.hpp"

#include "shell/settings_snapshot.hpp"

namespace zelvane::app {

core::json::Value AbsentSync::status() { return shell::settings_sync_status(state_); }

std::string AbsentSync::device_name() { return shell::default_device_name(); }

}  // namespace zelvane::app
