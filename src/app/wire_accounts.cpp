// Server address, sessions, accounts, the settings snapshot and the small
// commands.

#include "app/wiring.hpp"
#include "shell/account_wiring.hpp"

namespace zelvane::app {
namespace {

const AddWiring kAccounts([](shell::AppParts& parts) { shell::wire_accounts(parts); });

}  // namespace
}  // namespace zelvane::app
