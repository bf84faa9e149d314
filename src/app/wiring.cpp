// Where the subsystems above the shell join the program: each adds its
// wiring (command bodies, State hooks, registered states) with
// shell::add_wiring before run starts the loop. Static initialisation of this
// object file, which the executable always links, does the adding.

#include "shell/account_wiring.hpp"
#include "shell/run.hpp"

namespace {

[[maybe_unused]] const bool kWired = [] {
  // Subsystems add their wiring here as they land.
  zelvane::shell::add_wiring(zelvane::shell::wire_accounts);
  return true;
}();

}  // namespace
