#pragma once
// Joins the live subsystem to the running program: the session hooks of
// State (build the background record and its handle, spawn and stop the
// task, the running session's Tarsel access) and the hooks every background
// connection gets (event dispatch into notifications, badge refresh, system
// notices).
//
// Threading: wire_live runs once at set-up on the main thread. The hooks it
// installs run wherever their callers run (see State::Hooks and BgHooks).

#include "live/bg_shared.hpp"

namespace zelvane::shell {
class State;
class Runtime;
}  // namespace zelvane::shell

namespace zelvane::live {

// The background hooks for sessions of `state`, whose tasks run on `runtime`.
// Both must outlive every session.
BgHooks make_bg_hooks(shell::State& state, shell::Runtime& runtime);

// One event through dispatch_event with the context taken from the session's
// record; true when a badge refresh is wanted.
bool dispatch_bg_event(BgShared& bg, std::string_view type, const nlohmann::ordered_json& value, bool catch_up);

// Sets the default background hooks and fills State::hooks make_session,
// spawn_session, signal_session_stop and tarsel_snapshot.
void wire_live(shell::State& state, shell::Runtime& runtime);

}  // namespace zelvane::live
