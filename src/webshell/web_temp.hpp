#pragma once
// The folder the program and its web processes keep temporary files in
// (WebKit writes large Blobs there), one per run:
// <cache>/zelvane-tarsel/web-tmp/run-<pid>, mode 0700, locked while the run
// lives and removed when it ends. Runs that ended without removing theirs
// (killed, crashed) leave a folder nobody holds the lock of; the next start
// removes those.
//
// Only the program's own processes use it: TMPDIR points there for the
// program and the web and network processes WebKit starts; every process the
// program starts for the user gets the user's TMPDIR (core/launch_env.hpp),
// so what the trim and the removal at quit reach are files of the program's
// own processes.
//
// Threading: main thread, before any thread or web process starts (it sets
// TMPDIR for the whole process).

#include <filesystem>
#include <memory>

#include "core/error.hpp"

namespace zelvane::webshell {

inline constexpr const char* kWebTempFolder = "web-tmp";
inline constexpr const char* kWebTempRunPrefix = "run-";

class WebTemp {
 public:
  // Sweeps stale run folders under base, makes this run's and points TMPDIR
  // at it.
  static core::Result<std::unique_ptr<WebTemp>> open(const std::filesystem::path& base);
  // Removes the run's folder with whatever is left in it.
  ~WebTemp();
  WebTemp(const WebTemp&) = delete;
  WebTemp& operator=(const WebTemp&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  WebTemp(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes every run folder under base whose lock no live run holds; the
// number removed.
int sweep_stale_web_temp(const std::filesystem::path& base);

// <user cache dir>/zelvane-tarsel/web-tmp
std::filesystem::path default_web_temp_base();

}  // namespace zelvane::webshell
