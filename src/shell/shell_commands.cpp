/*
 * Connects the names of page commands to the functions that carry them out. A body registered with
 * register_body returns its Outcome directly, while one registered with register_async receives a
 * Done and calls it when the answer is there. The entries are thin adapters: they take arguments
 * out of the Call, pass on its State and turn the function's result into a JSON value or an error.
 * Only set_desktop_prefs has more to do, since it checks its input and assembles a context for the
 * core.
 */
#include "shell/shell_commands.hpp"

#include <utility>

#include "core/desktop_prefs.hpp"
#include "live/live_api.hpp"
#include "shell/accounts.hpp"
#include "shell/dispatcher.hpp"
#include "shell/server_address.hpp"
#include "shell/settings_snapshot.hpp"
#include "shell/small_commands.hpp"
#include "shell/state.hpp"
#include "windows/windows_api.hpp"
#include "sync/sync_api.hpp"

namespace zelvane::shell {

namespace {

using core::json::Value;

// Start at login when no home directory is known: every change fails.
class NoAutostart final : public core::AutostartFacility {
 public:
  core::Status enable() override { return core::fail("no home directory"); }
  core::Status disable() override { return core::fail("no home directory"); }
  // Reading is no failure, unlike the two changes above: the setting simply shows as off.
  core::Result<bool> is_enabled() override { return false; }
};

Outcome set_desktop_prefs(const Call& c) {
  // The whole object is read before anything is applied, so malformed input is answered with an
  // argument error and changes no preference.
  auto prefs = core::read_prefs_input(c.args.object("prefs"));
  if (!prefs) return core::fail(invalid_args_text(c.command, "prefs", prefs.error().message));
  State& state = *c.state;
  static NoAutostart no_autostart;
  core::DesktopPrefsContext ctx{
      state.settings, state.managed, state.autostart ? *state.autostart : no_autostart,
      [&state](const core::NotifPrefs& p) { state.live().set_session_notif_prefs(p); },
      [&state] { state.sync().start(); }};
  core::set_desktop_prefs(ctx, *prefs);
  return Value(nullptr);
}

}  // namespace

core::Status register_shell_commands(CommandDispatcher& d) {
  // The initialisers run from top to bottom and all of them run: a registration that fails does
  // not keep the later ones from being tried. The loop at the end then reports the first failure
  // in this order.
  const core::Status results[] = {
      // Main-thread bodies.
      // Runs on the main thread, but answers once the token store has (off it).
      d.register_async("get_settings",
                       [](std::shared_ptr<const Call> c, Done done) {
                         // get_settings delivers a plain Value and has no error to pass on; the
                         // lambda only wraps it into the Outcome that Done takes.
                         get_settings(*c->state, [done](core::json::Value v) { done(std::move(v)); });
                       }),
      d.register_body("set_desktop_prefs", set_desktop_prefs),
      d.register_body("switch_account",
                      [](const Call& c) { return null_or_error(switch_account(*c.state, c.args.str("server"))); }),
      d.register_body("add_account", [](const Call& c) { return null_or_error(add_account(*c.state)); }),
      d.register_body("get_about", [](const Call& c) -> Outcome { return get_about(*c.state); }),
      // A page's command, which carries no word of a click: the file
      // manager's windows come at the pace of the windows pages ask for.
      d.register_body("open_log_folder",
                      [](const Call& c) -> Outcome {
                        // The pace is asked before the folder is opened, so a refused call opens
                        // nothing.
                        if (!c.state->windows().pace_unasked_window()) return core::fail("too-many-windows");
                        return null_or_error(open_log_folder(*c.state));
                      }),
      d.register_body("os_idle_seconds", [](const Call&) -> Outcome { return os_idle_seconds(); }),
      // Task bodies: each returns at once and answers from the runtime.
      d.register_async("set_server",
                       [](std::shared_ptr<const Call> c, Done done) {
                         set_server(*c->state, c->args.str("url"), answer_null(std::move(done)));
                       }),
      d.register_async("link_session",
                       [](std::shared_ptr<const Call> c, Done done) {
                         // The page's address comes from the Call's caller and not from the
                         // arguments the page wrote. Of the arguments only orgName may be absent.
                         link_session(*c->state, c->caller.url, c->args.str("token"), c->args.str("userId"),
                                      c->args.opt_str("orgName"), answer_null(std::move(done)));
                       }),
      d.register_async("unlink_session",
                       [](std::shared_ptr<const Call> c, Done done) {
                         // Takes nothing from the arguments: the caller's address is all that is
                         // passed on.
                         unlink_session(*c->state, c->caller.url, answer_null(std::move(done)));
                       }),
      d.register_async("remove_account",
                       [](std::shared_ptr<const Call> c, Done done) {
                         remove_account(*c->state, c->args.str("server"), answer_null(std::move(done)));
                       }),
      d.register_async("open_tarsel",
                       [](std::shared_ptr<const Call> c, Done done) {
                         open_tarsel(*c->state, answer_null(std::move(done)));
                       }),
      d.register_async("pick_folder",
                       [](std::shared_ptr<const Call> c, Done done) {
                         pick_folder(*c->state, [done = std::move(done)](core::Result<std::optional<std::string>> r) {
                           // Three results are told apart: a failure is passed on as an error, a
                           // cancelled picker is a success with null, and a chosen folder is its
                           // path as a string. The outer test is for the Result, the inner one for
                           // the optional inside it.
                           if (!r) return done(std::unexpected(r.error()));
                           done(*r ? Value(**r) : Value(nullptr));
                         });
                       }),
  };
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace zelvane::shell
