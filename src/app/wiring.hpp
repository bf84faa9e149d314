#pragma once
// Helpers for the program's wirings (wire_*.cpp): each file joins one
// subsystem to the shell by adding a wiring at static initialisation.

#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/dispatcher.hpp"
#include "shell/run.hpp"

namespace zelvane::app {

// Adds a wiring when the program's object files are initialised.
struct AddWiring {
  explicit AddWiring(shell::Wiring wiring) { shell::add_wiring(std::move(wiring)); }
};

// A refused registration is a programming fault: logged, and the command then
// answers that it is not available.
void registered(core::Status status, std::string_view what);

// A body's result: null for success, else the error's text.
shell::Outcome null_or_error(const core::Status& status);

}  // namespace zelvane::app
