#pragma once
// The administrator's managed configuration (/etc/zelvanetarsel/desktop.json):
// the record, its strict reading, and the rules by which a managed value
// takes precedence over the user's settings.
//
// Threading: a Managed is built once at start-up and then only read; every
// function here is pure apart from load_managed's file read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/settings.hpp"

namespace zelvane::core {

struct Managed {
  std::optional<std::string> server;  // normalised by load_managed, else none
  bool lock_server = false;
  std::optional<std::string> channel;
  bool disable_auto_update = false;
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  std::optional<std::string> ca_file;
  std::optional<bool> notifications;
  std::optional<bool> notification_previews;
  bool disable_sync = false;
  std::optional<std::uint32_t> sync_max_up_kbps;    // 0 = no bound
  std::optional<std::uint32_t> sync_max_down_kbps;  // 0 = no bound
  std::vector<std::string> sync_allowed_roots;
  std::vector<std::string> sync_ignore;
  bool disable_file_open = false;
  std::optional<bool> autostart;
  std::optional<bool> memory_saver;
  bool disable_multi_account = false;
  std::optional<bool> sync_watcher;
  std::optional<std::string> pac_url;
  bool update_from_server_only = false;

  bool operator==(const Managed&) const = default;
};

// "/etc/zelvanetarsel/desktop.json".
std::filesystem::path managed_config_path();

// Reads the bytes strictly as a Managed (object or positional array form);
// optional kinds accept null as unset, booleans and lists do not. The server
// is returned as written.
Result<Managed> read_managed(std::string_view bytes);

// The start-up read: a missing, unreadable or invalid file gives every key
// unset; a server that does not normalise is dropped. Never logs.
Managed load_managed(const std::filesystem::path& path);
Managed load_managed();

// Precedence of managed values over the user's settings.
std::optional<std::string> server_url(const Managed& managed, const Settings& settings);
std::string update_channel(const Managed& managed, const Settings& settings);
bool memory_saver_enabled(const Managed& managed, const Settings& settings);

// One effective sync rate in kbps (0 = unlimited): an unset or zero bound
// leaves the user's value; otherwise the bound caps it, and the user's 0 takes
// the bound.
std::uint32_t effective_rate(std::uint32_t user_kbps, std::optional<std::uint32_t> bound);

struct RateLimits {
  std::uint32_t up_kbps = 0;
  std::uint32_t down_kbps = 0;
  bool operator==(const RateLimits&) const = default;
};
RateLimits effective_limits(const Managed& managed, const SyncSettings& sync);

// The managed server is pinned and the user may not change it.
bool server_locked(const Managed& managed);

// What the pages and the tray learn about managed controls: each flag is true
// when the matching control is pinned or switched off and must be shown
// disabled.
struct ManagedControls {
  bool locked = false;                // server and accounts pinned
  bool autostart_managed = false;
  bool notifications_managed = false;
  bool previews_managed = false;
  bool memory_saver_managed = false;
  bool multi_account = true;          // adding accounts allowed
  bool file_open = true;              // opening documents and local copies allowed
  bool sync_enabled = true;
};
ManagedControls managed_controls(const Managed& managed);

// Tray items that a managed value disables.
struct TrayLocks {
  bool open_file = false;
  bool save_local_copy = false;
  bool sync_toggle = false;
  bool sync_open = false;
  bool add_account = false;
  bool account_items = false;
  bool autostart = false;
};
TrayLocks tray_locks(const Managed& managed);

}  // namespace zelvane::core
