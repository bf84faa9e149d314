/*
 * Keeps the TMPDIR seen by the first keep_user_tmpdir call for use in child processes. user_tmpdir
 * picks that value or, with nothing kept, the live one. The envp and the launch context both build
 * on this choice.
 */
#include "core/launch_env.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace zelvane::core {

namespace {

constexpr const char* kTmpdir = "TMPDIR";

struct Kept {
  bool kept = false;
  std::optional<std::string> tmpdir;
};

Kept& kept() {
  static Kept k;
  return k;
}

// Whatever the program's TMPDIR is, when nothing was kept it is the user's.
std::optional<std::string> current_tmpdir() {
  const char* v = std::getenv(kTmpdir);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

void keep_user_tmpdir() {
  static std::once_flag once;
  std::call_once(once, [] {
    kept().tmpdir = current_tmpdir();
    kept().kept = true;
  });
}

std::optional<std::string> user_tmpdir() { return kept().kept ? kept().tmpdir : current_tmpdir(); }

std::vector<std::string> user_environment() {
  std::vector<std::string> out;
  const std::size_t name_len = std::strlen(kTmpdir);
  for (char** e = environ; e && *e; ++e) {
    // The '=' test spares longer names: TMPDIR2=x matches the first six characters but has '2' at
    // index 6, so it is copied.
    if (std::strncmp(*e, kTmpdir, name_len) == 0 && (*e)[name_len] == '=') continue;
    out.emplace_back(*e);
  }
  if (const auto tmp = user_tmpdir()) out.push_back(std::string(kTmpdir) + "=" + *tmp);
  return out;
}

UserEnvp::UserEnvp() : entries_(user_environment()) {
  // The pointers lead into entries_, whose strings must stay unmodified; the last null ends the
  // array.
  pointers_.reserve(entries_.size() + 1);
  for (auto& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

GAppLaunchContext* with_user_environment(GAppLaunchContext* context) {
  if (!context) context = g_app_launch_context_new();
  if (const auto tmp = user_tmpdir()) {
    g_app_launch_context_setenv(context, kTmpdir, tmp->c_str());
  } else {
    // Without the unset, the child would inherit the program's own TMPDIR.
    g_app_launch_context_unsetenv(context, kTmpdir);
  }
  return context;
}

}  // namespace zelvane::core
