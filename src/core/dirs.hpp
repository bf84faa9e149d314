#pragma once
// The application's directories, as a pure function of the environment and
// the user's entry in the user database, so every rule is testable.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace zelvane::core {

// The variable's value, also when set but empty; nullopt when unset.
std::optional<std::string> getenv_opt(const char* name);

struct EnvSnapshot {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> home;
  // The home directory of the user's passwd entry, when there is one.
  std::optional<std::string> passwd_home;

  // Reads the process environment and getpwuid_r(geteuid()).
  static EnvSnapshot from_process();
};

struct AppDirs {
  std::filesystem::path config_dir;  // <config base>/com.zelvane.tarsel
  std::filesystem::path data_dir;    // <data base>/com.zelvane.tarsel
  std::filesystem::path log_dir;     // <data dir>/logs
  std::optional<std::filesystem::path> runtime_dir;  // $XDG_RUNTIME_DIR/com.zelvane.tarsel

  std::filesystem::path settings_path() const { return config_dir / "settings.json"; }
};

// Fails when a base directory cannot be determined (no absolute XDG value and
// no home directory at all).
Result<AppDirs> resolve_app_dirs(const EnvSnapshot& env);

}  // namespace zelvane::core
