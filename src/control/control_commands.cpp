/*
 * Binds the page command names of remote control and the share panel to ControlSubsystem. A table
 * pairs each name with a body, and the dispatcher receives the pairs one by one. When a command
 * arrives, the wrapper finds the subsystem through the call's state, then the body reads the
 * arguments and passes on the caller's window label where the operation depends on it. That label
 * comes from the call itself, not from the arguments, so the subsystem can test ownership against
 * it.
 */
#include "control/control_commands.hpp"

#include "control/control_subsystem.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state.hpp"

namespace zelvane::control {

using shell::Call;
using shell::Outcome;

namespace {

// The cast yields null when the state holds a control object of another type, so that case and a
// missing state end in the same refusal.
ControlSubsystem* subsystem_of(const Call& c) {
  return c.state ? dynamic_cast<ControlSubsystem*>(&c.state->control()) : nullptr;
}

// Every body needs the subsystem; a program assembled without it answers so.
template <class F>
shell::SyncBody with_subsystem(F f) {
  // The body is captured by value, because the parameter f is gone once with_subsystem returns.
  return [f](const Call& c) -> Outcome {
    ControlSubsystem* s = subsystem_of(c);
    if (!s) return core::fail("remote control is not available");
    return f(*s, c);
  };
}

Outcome null_or(core::Status st) { return shell::null_or_error(st); }

}  // namespace

core::Status register_control_commands(shell::CommandDispatcher& d) {
  using V = core::json::Value;
  const std::pair<std::string_view, shell::SyncBody> bodies[] = {
      {"control_status", with_subsystem([](ControlSubsystem& s, const Call&) -> Outcome { return s.status(); })},
      {"control_begin", with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome {
         BeginArgs a{c.args.str("controller"), c.args.str("name"), c.args.str("kind"), c.args.u32("width"),
                     c.args.u32("height")};
         // A user's no comes back as the value false, not as an error. Errors such as "busy" or
         // "display" mean that no dialog was put up.
         auto granted = s.begin(c.caller.label, std::move(a));
         if (!granted) return std::unexpected(granted.error());
         return V(*granted);
       })},
      {"control_end", with_subsystem([](ControlSubsystem& s, const Call&) -> Outcome {
         s.end();
         return V(nullptr);
       })},
      {"remote_input", with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome {
         return s.remote_input(c.caller.label, c.args.str("controller"), c.args.object("ev"));
       })},
      {"control_open_settings", with_subsystem([](ControlSubsystem&, const Call&) -> Outcome { return V(nullptr); })},
      {"control_stop", with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome {
         // The reply is null even when the caller is not the banner and nothing was stopped.
         s.stop_from(c.caller.label);
         return V(nullptr);
       })},
      {"share_panel_open", with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome {
         return null_or(s.open_panel(c.caller.label, c.args.object("payload")));
       })},
      {"share_panel_update", with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome {
         return null_or(s.update_panel(c.caller.label, c.args.object("payload")));
       })},
      {"share_panel_close", with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome {
         s.close_panel(c.caller.label);
         return V(nullptr);
       })},
      {"share_panel_state",
       with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome { return s.panel_state(c.caller.label); })},
      {"share_panel_action", with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome {
         return null_or(s.panel_action(c.caller.label, c.args.str("action"), c.args.opt_str("emoji")));
       })},
      {"share_panel_resize", with_subsystem([](ControlSubsystem& s, const Call& c) -> Outcome {
         return null_or(s.resize_panel(c.caller.label, c.args.number("width"), c.args.number("height")));
       })},
  };
  // The first refused registration ends the loop with its error; the loop does not take back names
  // registered before it.
  for (const auto& [name, body] : bodies) {
    if (auto st = d.register_body(name, body); !st) return st;
  }
  return {};
}

}  // namespace zelvane::control
