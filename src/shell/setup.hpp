#pragma once
// The core shell's phases of set-up. The composition root (src/app) runs them
// in order, once, on the main thread as the event loop's first act, and joins
// the subsystems between them.
//
// Threading: main thread only.

#include "core/dirs.hpp"
#include "core/error.hpp"
#include "shell/start_args.hpp"
#include "shell/state.hpp"

namespace zelvane::shell {

struct AppParts;

// What the program reads before State exists: directories, the log, the
// administrator's configuration, proxy auto-config, the network
// configuration, the language, the settings, the token store. The office documents
// load their links file themselves when they are built.
struct Foundation {
  core::AppDirs dirs;
  State::Init init;
};
core::Result<Foundation> read_foundation(AppParts& parts);

// State from the foundation, joined to the window shell, the runtime, the
// permission authority, the start-at-login facility and the dispatcher.
State& make_state(AppParts& parts, Foundation foundation);

// Start at login as the administrator decides it, when they do.
void apply_managed_autostart(AppParts& parts, State& state);

// The configured server's pages get the Tarsel command grant.
void grant_server_pages(AppParts& parts, State& state);

// The main window on the start page, or on the connect page without a
// server. A hidden start leaves it hidden, and with the memory saver on and a
// session running leaves it unbuilt until it is first shown.
core::Status open_main_window(AppParts& parts, State& state, const StartArgs& args);

// Registers the deep-link schemes, listens for links and follows the links
// given at start.
void take_deep_links(AppParts& parts, State& state);

// Documents given on the command line go to the office documents.
void queue_start_documents(State& state, const StartArgs& args);

}  // namespace zelvane::shell
