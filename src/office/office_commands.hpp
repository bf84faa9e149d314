#pragma once
// The page commands of the office documents: pick_and_open_file,
// save_local_copy and set_office_folder.
//
// Threading: as the dispatcher runs them; save_local_copy waits on the
// network and the save dialog on the blocking pool.

#include "core/error.hpp"

namespace zelvane::shell {
class CommandDispatcher;
}

namespace zelvane::office {

core::Status register_office_commands(shell::CommandDispatcher& dispatcher);

}  // namespace zelvane::office
