#pragma once
// The page commands the core shell owns: the server address, sessions and
// accounts, the settings snapshot and desktop preferences, About, the log
// folder, the idle time and the folder picker.
//
// Threading: main thread, once, during set-up.

#include "core/error.hpp"

namespace zelvane::shell {

class CommandDispatcher;

core::Status register_shell_commands(CommandDispatcher& dispatcher);

}  // namespace zelvane::shell
