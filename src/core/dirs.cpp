/*
 * Turns environment variables and the user database into the program's directories.
 * EnvSnapshot::from_process does the outside reading; resolve_app_dirs then works from that
 * snapshot alone and creates nothing on disk. Each base directory comes from its absolute XDG
 * value, else from a home directory, with HOME preferred to the passwd entry.
 */
#include "core/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "zelvane/version.hpp"

namespace zelvane::core {

namespace fs = std::filesystem;

namespace {

bool is_absolute(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }

std::optional<std::string> home_of(const EnvSnapshot& env) {
  if (env.home && !env.home->empty()) return env.home;
  if (env.passwd_home && !env.passwd_home->empty()) return env.passwd_home;
  return std::nullopt;
}

// A relative or empty XDG value counts as unset: "conf" with HOME=/home/u and ".config" gives
// /home/u/.config.
std::optional<fs::path> base_dir(const std::optional<std::string>& xdg, const EnvSnapshot& env,
                                 const char* fallback) {
  if (is_absolute(xdg)) return fs::path(*xdg);
  if (auto home = home_of(env)) return fs::path(*home) / fallback;
  return std::nullopt;
}

}  // namespace

EnvSnapshot EnvSnapshot::from_process() {
  EnvSnapshot env;
  env.xdg_config_home = getenv_opt("XDG_CONFIG_HOME");
  env.xdg_data_home = getenv_opt("XDG_DATA_HOME");
  env.xdg_runtime_dir = getenv_opt("XDG_RUNTIME_DIR");
  env.home = getenv_opt("HOME");
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fixed size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* result = nullptr;
  // A user without an entry yields 0 with a null result, so both are tested. The copy is needed
  // because pw_dir points into buf.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    env.passwd_home = std::string(result->pw_dir);
  return env;
}

Result<AppDirs> resolve_app_dirs(const EnvSnapshot& env) {
  auto config = base_dir(env.xdg_config_home, env, ".config");
  auto data = base_dir(env.xdg_data_home, env, ".local/share");
  if (!config || !data) return fail("no home directory");
  AppDirs dirs;
  dirs.config_dir = *config / kAppId;
  dirs.data_dir = *data / kAppId;
  dirs.log_dir = dirs.data_dir / "logs";
  // There is no home fallback here; otherwise runtime_dir stays unset.
  if (is_absolute(env.xdg_runtime_dir)) dirs.runtime_dir = fs::path(*env.xdg_runtime_dir) / kAppId;
  return dirs;
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace zelvane::core
