#pragma once
// `get_settings`: the desktop's whole configuration for the pages, in one
// object of 29 members in a fixed order.
//
// Threading: each value is read under its own lock. The token lookups ask
// the token store, which may wait on the keyring: the command form takes the
// rest at once on its caller (the main thread) and asks the store on the
// runtime's blocking pool.

#include <functional>
#include <string>

#include "core/json.hpp"

namespace zelvane::shell {

class State;

// The file types opened as office documents, in the order the pages show them.
inline constexpr const char* kAssociations[] = {"docx", "xlsx", "pptx", "odt", "ods", "odp", "csv", "md"};

// Waits for the token store: never on the main thread.
core::json::Value get_settings(State& state);
// The command: done gets the reply on a blocking-pool thread (in the caller
// when State has no runtime).
void get_settings(State& state, std::function<void(core::json::Value)> done);

// The `sync_status` object of the settings' pairs of the current server with
// no run-time state: what a program without folder sync reports.
core::json::Value settings_sync_status(const State& state);

// The name of this computer for conflict copies: COMPUTERNAME, else
// HOSTNAME, else /etc/hostname, trimmed; "masaustu" when the source used is
// empty. Used when the sync subsystem supplies none.
std::string default_device_name();

}  // namespace zelvane::shell
