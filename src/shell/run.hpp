#pragma once
// The program's run: command line, the shell facilities in their fixed order,
// the dispatcher, the set-up step, the window-event handler, the manifest
// built on a thread of its own, then the event loop whose first act is
// set-up. It never returns.
//
// Subsystems that live above the shell plug in through add_wiring: each
// wiring runs once during set-up, right after State exists, and registers
// command bodies, fills State::hooks and registers its state objects.
//
// Threading: run and add_wiring on the main thread; the parts handed to a
// wiring are the main thread's (see each type's own contract).

#include <functional>
#include <string>
#include <vector>

#include "core/autostart.hpp"
#include "manifest/identity.hpp"
#include "manifest/permissions.hpp"
#include "shell/deep_link_facility.hpp"
#include "shell/dispatcher.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/shell.hpp"
#include "shell/start_args.hpp"
#include "shell/window_state.hpp"

namespace zelvane::shell {

class State;
class Runtime;

// The running application's parts; valid from set-up until the process ends.
struct AppParts {
  GtkApplication* app = nullptr;
  const manifest::AppContext* manifest = nullptr;
  manifest::PermissionAuthority* permissions = nullptr;
  CommandDispatcher* dispatcher = nullptr;
  Registry* registry = nullptr;
  Shell* shell = nullptr;
  Runtime* runtime = nullptr;
  State* state = nullptr;  // from set-up step 15 on
  DeepLinkFacility* deep_links = nullptr;
  core::AutostartFacility* autostart = nullptr;  // none when no home directory is known
  GlobalShortcuts* shortcuts = nullptr;          // none without an X display
  WindowStateStore* window_state = nullptr;
};

using Wiring = std::function<void(AppParts& parts)>;
void add_wiring(Wiring wiring);
// The wirings added so far, in the order they were added.
const std::vector<Wiring>& registered_wirings();

// The shell's configuration as the program runs it: local pages from the
// manifest's asset set, the page API in every frame, and every page call
// through the permission check before the dispatcher. The program adds its
// window handlers and the application.
Shell::Config program_shell_config(const manifest::AppContext& manifest, manifest::PermissionAuthority& permissions,
                                   CommandDispatcher& dispatcher);

// The parts of the running application, or nullptr before set-up.
AppParts* app_parts();

[[noreturn]] void run(int argc, char** argv);

}  // namespace zelvane::shell
