#pragma once
// Joins the server-address, session, account, settings-snapshot and small
// commands to the running program: registers their bodies with the
// dispatcher and fills the State hooks the shell core calls
// (restart_session, stop_session) and the grant and autostart queries.
//
// Threading: main thread, once, during set-up (a wiring of run.hpp).

namespace zelvane::shell {

struct AppParts;
class CommandDispatcher;

void wire_accounts(AppParts& parts);

// The command bodies alone, for a dispatcher built by hand (tests).
void register_account_commands(CommandDispatcher& dispatcher);

}  // namespace zelvane::shell
