/*
 * Puts a command body around the account, window and settings functions. A body takes its
 * arguments by name from the Call, usually passes on the Call's State, and turns the result into a
 * JSON Outcome. Synchronous bodies answer with their return value, asynchronous ones through a
 * Done that may be called later on another thread. wire_accounts registers these bodies first and
 * then fills the State's hooks, passing over the parts that AppParts leaves null.
 */
#include "shell/account_wiring.hpp"

#include "core/log.hpp"
#include "manifest/permissions.hpp"
#include "shell/accounts.hpp"
#include "shell/dispatcher.hpp"
#include "shell/unread.hpp"
#include "shell/run.hpp"
#include "shell/server_address.hpp"
#include "shell/session.hpp"
#include "shell/settings_snapshot.hpp"
#include "shell/small_commands.hpp"
#include "shell/state.hpp"

namespace zelvane::shell {

namespace {

using core::json::Value;

// Success has no data of its own, so it becomes JSON null; an error is passed on unchanged.
Outcome null_or(const core::Status& st) {
  if (!st) return std::unexpected(st.error());
  return Value(nullptr);
}

// Lets a function that reports a plain Status answer a command: the wrapper owns the Done and
// converts the Status when the work completes.
StatusDone to_done(Done done) {
  return [done = std::move(done)](core::Status st) { done(null_or(st)); };
}

// A refused registration is only logged, so the commands after it are still registered.
void add(CommandDispatcher& d, std::string_view name, SyncBody body) {
  if (auto st = d.register_body(name, std::move(body)); !st) log::warn(log::target::app, "{}", st.error().message);
}

void add_async(CommandDispatcher& d, std::string_view name, AsyncBody body) {
  if (auto st = d.register_async(name, std::move(body)); !st) log::warn(log::target::app, "{}", st.error().message);
}

}  // namespace

void register_account_commands(CommandDispatcher& d) {
  // Main-thread bodies.
  add(d, "get_settings", [](const Call& c) -> Outcome { return get_settings(*c.state); });
  add(d, "switch_account", [](const Call& c) { return null_or(switch_account(*c.state, c.args.str("server"))); });
  add(d, "add_account", [](const Call& c) { return null_or(add_account(*c.state)); });
  add(d, "notify",
      [](const Call& c) { return null_or(notify(*c.state, c.args.str("title"), c.args.str("body"))); });
  // The window is found by the caller's own label, not by an argument, so a page cannot name
  // another window to close.
  add(d, "close_window", [](const Call& c) { return null_or(close_window(*c.state, c.caller.label)); });
  add(d, "pick_and_open_file", [](const Call& c) -> Outcome {
    pick_and_open_file(*c.state);
    return Value(nullptr);
  });
  add(d, "open_window", [](const Call& c) { return null_or(open_window(*c.state, c.args.str("path"))); });
  add(d, "open_external", [](const Call& c) { return null_or(open_external(*c.state, c.args.str("url"))); });
  add(d, "set_meeting_active", [](const Call& c) -> Outcome {
    set_meeting_active(*c.state, c.caller.label, c.args.boolean("active"));
    return Value(nullptr);
  });
  add(d, "get_about", [](const Call& c) -> Outcome { return get_about(*c.state); });
  add(d, "open_log_folder", [](const Call& c) { return null_or(open_log_folder(*c.state)); });
  add(d, "os_idle_seconds", [](const Call&) -> Outcome { return os_idle_seconds(); });

  // Task bodies: each returns at once and answers from the blocking pool.
  add_async(d, "set_server", [](std::shared_ptr<const Call> c, Done done) {
    set_server(*c->state, c->args.str("url"), to_done(std::move(done)));
  });
  add_async(d, "link_session", [](std::shared_ptr<const Call> c, Done done) {
    // The page URL comes from the Call's caller and not from the arguments, because link_session
    // decides by it whether the page may link at all.
    link_session(*c->state, c->caller.url, c->args.str("token"), c->args.str("userId"), c->args.opt_str("orgName"),
                 to_done(std::move(done)));
  });
  add_async(d, "unlink_session", [](std::shared_ptr<const Call> c, Done done) {
    unlink_session(*c->state, c->caller.url, to_done(std::move(done)));
  });
  add_async(d, "remove_account", [](std::shared_ptr<const Call> c, Done done) {
    remove_account(*c->state, c->args.str("server"), to_done(std::move(done)));
  });
  add_async(d, "open_tarsel",
            [](std::shared_ptr<const Call> c, Done done) { open_tarsel(*c->state, to_done(std::move(done))); });
  add_async(d, "pick_folder", [](std::shared_ptr<const Call> c, Done done) {
    // Three outcomes: an error is passed on, a result without a value becomes null, and a chosen
    // folder becomes a JSON string.
    pick_folder(*c->state, [done = std::move(done)](core::Result<std::optional<std::string>> r) {
      if (!r) return done(std::unexpected(r.error()));
      done(*r ? Value(**r) : Value(nullptr));
    });
  });
}

void wire_accounts(AppParts& parts) {
  if (parts.dispatcher) register_account_commands(*parts.dispatcher);
  State* state = parts.state;
  if (!state) return;
  auto& h = state->hooks;
  // The hooks live in the State they point to, so the captured pointer needs no ownership.
  h.restart_session = [state] { restart_session(*state); };
  h.stop_session = [state] { stop_session(*state); };
  if (parts.permissions) {
    // The grant's result is dropped: a refused capability does not stop the activation that asked
    // for it.
    h.add_runtime_capability = [authority = parts.permissions](const std::string& server) {
      (void)manifest::add_runtime_capability(*authority, server);
    };
  }
  if (parts.autostart) {
    // The facility is asked at each call, so the answer follows changes made after set-up.
    h.autostart_enabled = [facility = parts.autostart] { return core::autostart_enabled(*facility); };
  }
}

}  // namespace zelvane::shell
