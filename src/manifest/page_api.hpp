#pragma once
// The page API script that the window shell injects into every frame, after
// it has defined window.__zelvaneBridge there (see config/page-api.js for the
// contract). Native side of the contract:
//   - window.__zelvaneBridge.invoke(cmd, argsJson) -> Promise<replyJson>,
//     rejected with the error text; every cmd goes through
//     PermissionAuthority::check first. event.listen sends
//     "plugin:event|listen" with {"event": name} and unlisten
//     "plugin:event|unlisten" with {"event": name}; the shell answers both
//     itself (null) after the check.
//   - window.__zelvaneBridge.drag(kind): kind "move" is checked as
//     "plugin:window|start_dragging", "toggle-maximize" as
//     "plugin:window|internal_toggle_maximize".
//   - The shell delivers a named event by calling
//     window.__zelvaneBridgeEvent(name, payloadJson) in the frame.

#include <string_view>

namespace zelvane::manifest {

// The script text; valid for the life of the process.
std::string_view page_api_script();

// Command keys the shell checks for the two drag kinds; empty for others.
std::string_view drag_command_key(std::string_view kind);

}  // namespace zelvane::manifest
