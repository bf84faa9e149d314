#pragma once
// The program's run: command line, the shell facilities in their fixed order,
// the dispatcher, the window-event handler, the manifest built on a thread of
// its own, then the event loop whose first act is set-up, which the
// composition root supplies. It never returns.
//
// Threading: main thread; the parts handed to set-up are the main thread's
// (see each type's own contract).

#include <functional>
#include <vector>

#include "core/autostart.hpp"
#include "manifest/identity.hpp"
#include "manifest/permissions.hpp"
#include "net/pac/sources.hpp"
#include "webshell/deep_link_facility.hpp"
#include "shell/dispatcher.hpp"
#include "webshell/global_shortcut.hpp"
#include "webshell/shell.hpp"
#include "shell/start_args.hpp"
#include "webshell/window_state.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::shell {

class State;

// Set-up that can wait until the main window's first page is on its way.
using DeferredSetup = std::function<core::Status()>;

// The running application's parts; valid from set-up until the process ends.
struct AppParts {
  GtkApplication* app = nullptr;
  const manifest::AppContext* manifest = nullptr;
  manifest::PermissionAuthority* permissions = nullptr;
  CommandDispatcher* dispatcher = nullptr;
  Registry* registry = nullptr;
  webshell::Shell* shell = nullptr;
  runtime::Runtime* runtime = nullptr;
  State* state = nullptr;  // once set-up has made it
  webshell::DeepLinkFacility* deep_links = nullptr;
  core::AutostartFacility* autostart = nullptr;  // none when no home directory is known
  webshell::GlobalShortcuts* shortcuts = nullptr;          // none without an X display
  webshell::WindowStateStore* window_state = nullptr;
  // The desktop's proxy settings as proxy discovery reads them; unset: read
  // when discovery asks.
  net::pac::GsettingsSource gnome_proxy;
  // Runs the rest of set-up from the loop once it has nothing more urgent,
  // one step per turn of the loop and in the given order; a failing step
  // ends the start like one of set-up itself and the steps after it never
  // run. Unset (set-up assembled by hand): the caller runs them at once.
  std::function<void(std::vector<DeferredSetup>)> defer;
};

// Assembles the program: runs once on the main thread as the loop's first
// act; a failure ends the start with its text.
using Assemble = std::function<core::Status(AppParts& parts, StartArgs args)>;

// The shell's configuration as the program runs it: local pages from the
// manifest's asset set, the page API in every frame, and every page call
// through the permission check before the dispatcher. The program adds its
// window handlers and the application.
webshell::Shell::Config program_shell_config(const manifest::AppContext& manifest, manifest::PermissionAuthority& permissions,
                                   CommandDispatcher& dispatcher);

[[noreturn]] void run(int argc, char** argv, Assemble assemble);

}  // namespace zelvane::shell
