#include "core/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/log.hpp"
#include "zelvane/version.hpp"

namespace zelvane::core {

namespace fs = std::filesystem;

Result<fs::path> autostart_dir(const EnvSnapshot& env) {
  if (env.xdg_config_home && !env.xdg_config_home->empty() && (*env.xdg_config_home)[0] == '/')
    return fs::path(*env.xdg_config_home) / "autostart";
  if (env.home && !env.home->empty()) return fs::path(*env.home) / ".config" / "autostart";
  if (env.passwd_home && !env.passwd_home->empty()) return fs::path(*env.passwd_home) / ".config" / "autostart";
  return fail("no home directory");
}

std::string quote_exec_arg(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string exec_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string joined = quote_exec_arg(program.native());
  for (const auto& a : args) {
    joined += ' ';
    joined += quote_exec_arg(a);
  }
  std::string out;
  for (char c : joined) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(std::string_view name, const fs::path& program, const std::vector<std::string>& args) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += name;
  text += "\nExec=";
  text += exec_line(program, args);
  text += "\nIcon=";
  text += kAppId;
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::from_code(ec, "/proc/self/exe"));
  return p;
}

XdgAutostart::XdgAutostart(fs::path entry_path, fs::path program, std::vector<std::string> args, FileOps& ops)
    : entry_path_(std::move(entry_path)), program_(std::move(program)), args_(std::move(args)), ops_(&ops) {}

Result<XdgAutostart> XdgAutostart::for_current_user(const EnvSnapshot& env, std::vector<std::string> args) {
  auto dir = autostart_dir(env);
  if (!dir) return std::unexpected(dir.error());
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  return XdgAutostart(*dir / (std::string(kAppId) + ".desktop"), *exe, std::move(args));
}

Status XdgAutostart::enable() {
  // Turning on what is on already leaves the entry untouched.
  auto written = write_file_if_changed(entry_path_, autostart_entry_text(kAppName, program_, args_), false, *ops_);
  if (!written) return std::unexpected(written.error());
  return {};
}

Status XdgAutostart::disable() {
  if (::unlink(entry_path_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return std::unexpected(Error::from_errno(errno, entry_path_.native()));
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  const int err = ops_->exists(entry_path_);
  if (err == 0) return true;
  if (err == ENOENT || err == ENOTDIR) return false;
  return std::unexpected(Error::from_errno(err, entry_path_.native()));
}

void set_autostart(AutostartFacility& facility, bool on) {
  auto st = on ? facility.enable() : facility.disable();
  if (!st) log::warn(log::target::app, "otomatik başlatma değiştirilemedi: {}", st.error().text());
}

bool autostart_enabled(AutostartFacility& facility) {
  auto r = facility.is_enabled();
  return r && *r;
}

}  // namespace zelvane::core
