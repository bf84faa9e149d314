#pragma once
// The environment of the processes the program starts for the user (the
// system browser, the file manager, a document's or a meeting's program, the
// update installer, the program itself after an update): the one the user
// gave the program. The program points TMPDIR at a folder of its own run for
// its web processes (webshell/web_temp.hpp); what it starts for the user
// gets the user's TMPDIR back (or none, when the user set none), so their
// files never land where the program trims and removes.
//
// Threading: keep_user_tmpdir on the main thread before any other thread
// starts; the rest from any thread (they only read the environment, which
// the program does not change after that).

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvane::core {

// Records TMPDIR as the user gave it; called before the program changes it.
// Only the first call counts.
void keep_user_tmpdir();

// The user's TMPDIR, none when the user set none (or nothing was kept, and
// the program's TMPDIR is the user's own).
std::optional<std::string> user_tmpdir();

// The program's environment with the user's TMPDIR, as "NAME=value" entries.
std::vector<std::string> user_environment();

// user_environment() as an execve/posix_spawn envp, alive with the object.
class UserEnvp {
 public:
  UserEnvp();
  UserEnvp(const UserEnvp&) = delete;
  UserEnvp& operator=(const UserEnvp&) = delete;
  char** get() noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Gives a launch context the user's TMPDIR; a new plain context when null.
// Returns the context (a new reference when made here).
GAppLaunchContext* with_user_environment(GAppLaunchContext* context);

}  // namespace zelvane::core
