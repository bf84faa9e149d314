#pragma once
// The page commands of remote control and the share panel.
//
// Threading: the bodies run as the dispatcher's table says; control_begin
// and share_panel_open wait for the main thread and so run on the blocking
// pool, remote_input answers without waiting.

#include "core/error.hpp"

namespace zelvane::shell {
class CommandDispatcher;
}

namespace zelvane::control {

core::Status register_control_commands(shell::CommandDispatcher& dispatcher);

}  // namespace zelvane::control
