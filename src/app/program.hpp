#pragma once
// The composition root: the one place where the program is assembled, in
// set-up order, and where every connection between subsystems is made.
//
// Threading: main thread, once, as the event loop's first act.

#include "core/error.hpp"
#include "shell/run.hpp"
#include "shell/start_args.hpp"

namespace zelvane::app {

core::Status assemble(shell::AppParts& parts, shell::StartArgs args);

}  // namespace zelvane::app
