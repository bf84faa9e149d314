#pragma once
// The hooks every background connection of the program gets: event dispatch
// into notifications, badge refresh and system notices.
//
// Threading: the hooks run on the runtime's workers, where the background
// task runs.

#include "live/bg_shared.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::live {

// The background hooks for sessions of `state`, whose tasks run on `runtime`.
// Both must outlive every session.
BgHooks make_bg_hooks(shell::State& state, runtime::Runtime& runtime);

// One event through dispatch_event with the context taken from the session's
// record; true when a badge refresh is wanted.
bool dispatch_bg_event(BgShared& bg, std::string_view type, const nlohmann::ordered_json& value, bool catch_up);

}  // namespace zelvane::live
