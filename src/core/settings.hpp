#pragma once
// The user's settings (`settings.json`): the records, their reading and
// written form, and the store that keeps the one in-memory copy.
//
// Threading: the in-memory record lives in a SettingsStore behind its mutex.
// Readers lock it only to copy what they need; a changer locks it, changes
// the record, unlocks, then calls save_settings (which must not be called with
// the mutex held). Any thread may save; saves are serialised so that the
// newest record is always the one left on disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace zelvane::core {

inline constexpr std::size_t MAX_ACCOUNTS = 16;

struct Account {
  std::string server;  // required; unique within Settings::accounts
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> org_name;

  bool operator==(const Account&) const = default;
};

struct NotifPrefs {
  bool enabled = true;
  std::map<std::string, bool> modules;  // written in ascending byte order
  bool sound = true;

  bool operator==(const NotifPrefs&) const = default;
};

struct SyncPair {
  std::string id;      // required
  std::string server;  // required
  std::string local;   // required
  std::optional<std::string> vaulto;
  std::string remote_id;  // required
  std::string remote_name;
  bool paused = false;
  std::vector<std::string> ignore;

  bool operator==(const SyncPair&) const = default;
};

struct SyncSettings {
  std::vector<SyncPair> pairs;
  std::uint32_t up_kbps = 0;    // 0 = unlimited
  std::uint32_t down_kbps = 0;  // 0 = unlimited
  bool paused = false;

  bool operator==(const SyncSettings&) const = default;
};

struct OfficePrefs {
  std::optional<std::string> folder_id;
  std::optional<std::string> folder_name;

  bool operator==(const OfficePrefs&) const = default;
};

struct Settings {
  std::optional<std::string> server;
  std::optional<std::string> channel;
  std::vector<Account> accounts;
  NotifPrefs notifications;
  SyncSettings sync;
  OfficePrefs office;
  bool memory_saver = false;

  bool operator==(const Settings&) const = default;
};

// Parses the bytes of a settings file strictly: one JSON value (an object, or
// the positional array form of any record), duplicate keys, wrong types,
// out-of-range numbers, missing required keys and a byte-order mark are
// errors that name the offending field.
Result<Settings> read_settings(std::string_view bytes);

// The written form: pretty JSON, every key of every record in declaration
// order, absent optional texts as null, no trailing line break.
std::string write_settings(const Settings& settings);

// The start-up read: the file, else its backup, else the defaults; then the
// account clean-up. Never fails, never logs, never writes.
Settings load_settings(const std::filesystem::path& path);

// The account rules applied after every start-up read: the user's own server
// joins the front of the list when no account has it, later duplicates of a
// server are dropped, and at most MAX_ACCOUNTS remain. Comparisons are byte
// for byte.
void tidy_accounts(Settings& settings);

Settings clone_settings(const Settings& settings);

// The first account with exactly this server, appended (other fields none)
// when there is none. Never saves.
Account& account_entry(Settings& settings, std::string_view server);

// The one in-memory record, its mutex and the fixed path it is saved to.
class SettingsStore {
 public:
  SettingsStore(Settings initial, std::filesystem::path path, FileOps& ops = real_file_ops());
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The settings mutex and the record it guards. Hold the mutex for every
  // access to the record and release it before calling save_settings.
  std::mutex& mutex() const { return mu_; }
  Settings& record() { return settings_; }
  const Settings& record() const { return settings_; }

  // A copy taken under the mutex.
  Settings snapshot() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend void save_settings(SettingsStore& store);
  mutable std::mutex mu_;
  Settings settings_;
  const std::filesystem::path path_;
  std::mutex save_mu_;  // held from the copy through the write
  FileOps* ops_;
};

// Writes the current record with a backup through write_atomic; a failure is
// logged ("ayarlar kaydedilemedi: ...") and the in-memory record keeps the
// change.
void save_settings(SettingsStore& store);

// The run-time status of one sync pair as the sync controller reports it;
// also the view that server_pairs yields (id, local and remote_name filled
// from the pair, state chosen as described there).
struct PairStatus {
  std::string id;
  std::string local;
  std::string remote_name;
  std::string state;  // empty until the pair's loop first reports
  std::optional<std::string> last_sync;
  std::optional<std::string> last_error;
  std::uint32_t pending = 0;
  std::vector<std::string> conflicts;
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t pending_deletes = 0;
  bool read_only = false;
  std::string watch;

  bool operator==(const PairStatus&) const = default;
};

using PairView = PairStatus;

// The sync controller's status table: one record per pair id, and whether
// the controller holds a signed-in account. The controller fills it and reads
// it under its own lock.
struct SyncStatusTable {
  std::map<std::string, PairStatus> statuses;
  bool signed_in = false;
};

// The views of the pairs of `server` (byte-for-byte comparison), in list
// order. State: "paused" when the pair or all sync is paused, else the
// status's own non-empty state, else "idle" or "signed_out" from the table.
std::vector<PairView> server_pairs(const std::vector<SyncPair>& pairs, std::string_view server,
                                   const SyncStatusTable& table, bool paused);

}  // namespace zelvane::core
