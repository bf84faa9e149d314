#pragma once
// The page commands of folder sync and the checks behind sync_add.
//
// Threading: the bodies run as the dispatcher says; sync_add does its folder
// checks on the blocking pool (canonicalising can block on a slow mount) and
// holds the settings lock from its checks through the append, so two quick
// adds cannot both pass "overlap" or "duplicate".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/managed.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"

namespace zelvane::shell {
class CommandDispatcher;
}

namespace zelvane::sync {

core::Status register_sync_commands(shell::CommandDispatcher& dispatcher);

struct SyncAddArgs {
  std::string local;
  std::string remote_id;
  std::string remote_name;
  std::optional<std::string> vaulto;
  std::vector<std::string> ignore;
};

struct SyncAddEnv {
  const core::Managed* managed = nullptr;
  std::optional<std::string> server;       // the configured server address
  std::optional<std::filesystem::path> home;
  const core::Clock* clock = &core::system_clock();
};

// The checks of sync_add and the append, under the settings lock; the new
// pair's id, or the refusal code. The caller saves and starts sync.
core::Result<std::string> add_sync_pair(core::SettingsStore& settings, const SyncAddEnv& env, const SyncAddArgs& args);

// HOME, else USERPROFILE.
std::optional<std::filesystem::path> home_dir();

// Trimmed, 1 to 200 bytes, no control character; at most 50.
std::vector<std::string> clean_ignore_patterns(const std::vector<std::string>& texts);

// Whether `inner` is `outer` or lies below it, by whole components.
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

bool under_allowed_roots(const std::filesystem::path& folder, const std::vector<std::string>& roots,
                         const std::optional<std::filesystem::path>& home);

}  // namespace zelvane::sync
