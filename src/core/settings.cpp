#include "core/settings.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/settings_json.hpp"

namespace zelvane::core {

namespace fs = std::filesystem;

Result<Settings> read_settings(std::string_view bytes) { return json::read<Settings>(bytes); }

std::string write_settings(const Settings& settings) { return json::write_pretty(settings); }

Settings load_settings(const fs::path& path) {
  auto read_one = [](const fs::path& p) -> std::optional<Settings> {
    auto bytes = read_regular_file(p, kMaxSettingsFileBytes);
    if (!bytes) return std::nullopt;
    auto settings = read_settings(*bytes);
    if (!settings) return std::nullopt;
    return std::move(*settings);
  };
  Settings settings;
  if (auto main = read_one(path))
    settings = std::move(*main);
  else if (auto backup = read_one(backup_path(path)))
    settings = std::move(*backup);
  tidy_accounts(settings);
  return settings;
}

void tidy_accounts(Settings& settings) {
  auto& accounts = settings.accounts;
  if (settings.server) {
    const auto& server = *settings.server;
    const bool known = std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) { return a.server == server; });
    if (!known) accounts.insert(accounts.begin(), Account{server, std::nullopt, std::nullopt, std::nullopt});
  }
  std::set<std::string> seen;
  std::vector<Account> kept;
  kept.reserve(accounts.size());
  for (auto& a : accounts) {
    if (seen.insert(a.server).second) kept.push_back(std::move(a));
  }
  if (kept.size() > MAX_ACCOUNTS) kept.resize(MAX_ACCOUNTS);
  accounts = std::move(kept);
}

Settings clone_settings(const Settings& settings) { return settings; }

Account& account_entry(Settings& settings, std::string_view server) {
  for (auto& a : settings.accounts)
    if (a.server == server) return a;
  settings.accounts.push_back(Account{std::string(server), std::nullopt, std::nullopt, std::nullopt});
  return settings.accounts.back();
}

SettingsStore::SettingsStore(Settings initial, fs::path path, FileOps& ops)
    : settings_(std::move(initial)), path_(std::move(path)), ops_(&ops) {}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(mu_);
  return clone_settings(settings_);
}

void save_settings(SettingsStore& store) {
  // One save at a time, from the copy through the write: a save that starts
  // later copies a newer record and also writes it later, so an older copy
  // can never land on top of a newer one, and write_atomic never sees two
  // overlapping writes of the file.
  std::lock_guard save_lock(store.save_mu_);
  Settings copy = store.snapshot();
  const std::string text = write_settings(copy);
  // A change that leaves the text as it is writes nothing: a page that sets
  // the same preference in a loop must not rewrite the file (and its backup).
  if (auto st = write_file_if_changed(store.path_, text, true, *store.ops_); !st)
    log::warn(log::target::app, "ayarlar kaydedilemedi: {}", st.error().text());
}

std::vector<PairView> server_pairs(const std::vector<SyncPair>& pairs, std::string_view server,
                                   const SyncStatusTable& table, bool paused) {
  std::vector<PairView> out;
  for (const auto& pair : pairs) {
    if (pair.server != server) continue;
    PairView view;
    if (auto it = table.statuses.find(pair.id); it != table.statuses.end()) view = it->second;
    view.id = pair.id;
    view.local = pair.local;
    view.remote_name = pair.remote_name;
    if (pair.paused || paused)
      view.state = "paused";
    else if (view.state.empty())
      view.state = table.signed_in ? "idle" : "signed_out";
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace zelvane::core
