/*
 * Maps settings and status records to JSON keys through one overload of json_fields per record
 * type. The unnamed tag parameter carries no data; its type alone picks the overload, and the
 * returned tuple pairs key strings with pointers to members, so one table can serve both reading
 * into a record and writing out of it. The bodies must stay in the header: the return types are
 * deduced, so code that uses a table has to see its definition.
 */
#pragma once
// The JSON field tables of the settings records, in declaration order (which
// is also the order the writer emits). Included by the settings reader and
// writer and by whoever sends these records to a page.

#include <tuple>

#include "core/json.hpp"
#include "core/settings.hpp"

namespace zelvane::core {

inline auto json_fields(json::For<Account>) {
  using namespace json;
  // The key string is independent of the C++ member name, so renaming a member leaves existing
  // JSON readable while changing the string does not.
  return std::tuple{required("server", &Account::server), field("user_id", &Account::user_id),
                    field("user_name", &Account::user_name), field("org_name", &Account::org_name)};
}

inline auto json_fields(json::For<NotifPrefs>) {
  using namespace json;
  return std::tuple{field("enabled", &NotifPrefs::enabled), field("modules", &NotifPrefs::modules),
                    field("sound", &NotifPrefs::sound)};
}

inline auto json_fields(json::For<SyncPair>) {
  using namespace json;
  // id, server, local and remote_id are marked required, the other four are not; the two kinds are
  // mixed because the position also fixes the output order.
  return std::tuple{required("id", &SyncPair::id),
                    required("server", &SyncPair::server),
                    required("local", &SyncPair::local),
                    field("vaulto", &SyncPair::vaulto),
                    required("remote_id", &SyncPair::remote_id),
                    field("remote_name", &SyncPair::remote_name),
                    field("paused", &SyncPair::paused),
                    field("ignore", &SyncPair::ignore)};
}

inline auto json_fields(json::For<SyncSettings>) {
  using namespace json;
  return std::tuple{field("pairs", &SyncSettings::pairs), field("up_kbps", &SyncSettings::up_kbps),
                    field("down_kbps", &SyncSettings::down_kbps), field("paused", &SyncSettings::paused)};
}

inline auto json_fields(json::For<OfficePrefs>) {
  using namespace json;
  return std::tuple{field("folder_id", &OfficePrefs::folder_id), field("folder_name", &OfficePrefs::folder_name)};
}

inline auto json_fields(json::For<Settings>) {
  using namespace json;
  // A member added to the record stays out of the JSON until it has an entry here; nothing in this
  // table detects the omission.
  return std::tuple{field("server", &Settings::server),
                    field("channel", &Settings::channel),
                    field("accounts", &Settings::accounts),
                    field("notifications", &Settings::notifications),
                    field("sync", &Settings::sync),
                    field("office", &Settings::office),
                    field("memory_saver", &Settings::memory_saver)};
}

inline auto json_fields(json::For<PairStatus>) {
  using namespace json;
  // Unlike in SyncPair, no entry is marked required here, not even id.
  return std::tuple{field("id", &PairStatus::id),
                    field("local", &PairStatus::local),
                    field("remote_name", &PairStatus::remote_name),
                    field("state", &PairStatus::state),
                    field("last_sync", &PairStatus::last_sync),
                    field("last_error", &PairStatus::last_error),
                    field("pending", &PairStatus::pending),
                    field("conflicts", &PairStatus::conflicts),
                    field("uploaded", &PairStatus::uploaded),
                    field("downloaded", &PairStatus::downloaded),
                    field("pending_deletes", &PairStatus::pending_deletes),
                    field("read_only", &PairStatus::read_only),
                    field("watch", &PairStatus::watch)};
}

}  // namespace zelvane::core
