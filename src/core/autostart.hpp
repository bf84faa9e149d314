#pragma once
// Start at login through the desktop's XDG autostart directory: one entry
// file, `<config base>/autostart/<app id>.desktop`, is the only record of the
// user's choice.
//
// Threading: XdgAutostart keeps no mutable state; its calls touch only the
// entry file and may run on any thread (the shell calls them on the main
// thread: they are short local file operations).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/dirs.hpp"
#include "core/error.hpp"
#include "core/files.hpp"

namespace zelvane::core {

// The window shell's start-at-login facility. Each call may fail with an
// error text.
class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// `$XDG_CONFIG_HOME/autostart` when that is absolute, else `~/.config/autostart`.
Result<std::filesystem::path> autostart_dir(const EnvSnapshot& env);

// One argument quoted for an Exec line: left bare when it holds no reserved
// character, else in double quotes with `"`, `` ` ``, `$` and `\` escaped.
std::string quote_exec_arg(std::string_view arg);

// The Exec value as stored in the file: quoted arguments joined by blanks,
// then escaped as a desktop-entry string (backslash, line breaks, tab) with
// `%` doubled so no field code is ever seen.
std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// The whole entry file text.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

// The running binary (/proc/self/exe).
Result<std::filesystem::path> current_executable();

class XdgAutostart final : public AutostartFacility {
 public:
  XdgAutostart(std::filesystem::path entry_path, std::filesystem::path program, std::vector<std::string> args,
               FileOps& ops = real_file_ops());

  // The entry `<autostart dir>/<kAppId>.desktop` starting the running binary
  // with `args` (the shell passes {"--hidden"}).
  static Result<XdgAutostart> for_current_user(const EnvSnapshot& env, std::vector<std::string> args);

  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;

  const std::filesystem::path& entry_path() const { return entry_path_; }

 private:
  std::filesystem::path entry_path_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  FileOps* ops_;
};

// Creates (on) or removes (off) the entry; a failure is logged as a warning
// and not reported to the caller.
void set_autostart(AutostartFacility& facility, bool on);
// Whether the entry exists; a failing query answers false without a log line.
bool autostart_enabled(AutostartFacility& facility);

}  // namespace zelvane::core
