#include "webshell/web_temp.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/launch_env.hpp"
#include "webshell/deep_link_facility.hpp"

namespace zelvane::webshell {

namespace {

constexpr const char* kLockFile = ".lock";

// A run folder's lock, taken without waiting; -1 when another run holds it
// or it cannot be opened.
int take_lock(const std::filesystem::path& dir, bool create) {
  const auto lock = dir / kLockFile;
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int sweep_stale_web_temp(const std::filesystem::path& base) {
  std::error_code ec;
  int removed = 0;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(kWebTempRunPrefix)) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const int fd = take_lock(it->path(), false);
    std::error_code lock_ec;
    const bool has_lock = std::filesystem::exists(it->path() / kLockFile, lock_ec);
    // Held by a live run: its folder stays.
    if (fd < 0 && has_lock) continue;
    std::error_code rm_ec;
    std::filesystem::remove_all(it->path(), rm_ec);
    if (fd >= 0) ::close(fd);
    if (!rm_ec) ++removed;
  }
  return removed;
}

core::Result<std::unique_ptr<WebTemp>> WebTemp::open(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return core::fail(fmt::format("{}: {}", base.string(), ec.message()));
  ::chmod(base.c_str(), 0700);
  (void)sweep_stale_web_temp(base);
  const auto dir = base / fmt::format("{}{}", kWebTempRunPrefix, ::getpid());
  // A folder of an earlier run with the same process id was swept above
  // unless that run still lives, which cannot be: the id is ours.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  const int fd = take_lock(dir, true);
  if (fd < 0) return core::fail(fmt::format("{}: the folder is held by another run", dir.string()));
  // WebKit starts its web and network processes whenever it needs one (a
  // new view, a navigation to another site, a crashed process), each with
  // the program's environment of that moment and no hook of ours between:
  // the variable stays set for the program, and every process the program
  // starts for the user gets the user's own back (core/launch_env.hpp).
  core::keep_user_tmpdir();
  g_setenv("TMPDIR", dir.c_str(), TRUE);
  return std::unique_ptr<WebTemp>(new WebTemp(dir, fd));
}

WebTemp::~WebTemp() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::filesystem::path default_web_temp_base() {
  return std::filesystem::path(g_get_user_cache_dir()) / kWindowClass / kWebTempFolder;
}

}  // namespace zelvane::webshell
