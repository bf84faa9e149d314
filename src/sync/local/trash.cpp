#include "sync/local/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "sync/local/paths.hpp"
#include "sync/local/scan.hpp"

namespace zelvane::sync {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::filesystem::path sync_meta_path(const std::filesystem::path& root, std::string_view name) {
  return root / std::string(kMetaDirName) / std::string(name);
}

std::int64_t unix_seconds(core::SysTime t) noexcept {
  const auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return s < 0 ? 0 : s;
}

namespace {
constexpr std::int64_t kTrashFolderTries = 64;
}  // namespace

std::expected<std::string, SyncError> move_to_sync_trash(const SafeRoot& root, std::string_view disk_path,
                                                         const core::Clock& clock) {
  // Within one second a file "d" may be trashed and then an item below a
  // folder "d": the second's folder then holds a file where a folder must go.
  // The item goes into the next second's folder instead, keeping its whole
  // path and a name the purge reads.
  const std::int64_t now = unix_seconds(clock.now());
  std::string target;
  for (std::int64_t later = 0;; ++later) {
    target = std::string(kMetaDirName) + "/trash/" + std::to_string(now + later) + "/" + std::string(disk_path);
    auto made = root.make_dirs(parent_path(target));
    if (made) break;
    const bool blocked = made.error().code == ENOTDIR || made.error().code == EEXIST;
    if (!blocked || later == kTrashFolderTries - 1) return std::unexpected(sync_error_from_io(made.error()));
  }
  // Already gone (or reachable only through a link): nothing to keep.
  if (!root.stat(disk_path)) return std::string();
  auto moved = root.rename_numbered(disk_path, target);
  if (!moved) return std::unexpected(sync_error_from_io(moved.error()));
  return std::move(*moved);
}

namespace {

// Change times past this are a clock that was set back, not a save made
// after the walk: such an item would otherwise never leave.
constexpr std::int64_t kClockSlackNs = 1'000'000'000;

struct ChangeWindow {
  std::int64_t since = 0;
  std::int64_t until = 0;
  bool holds(std::int64_t ctime) const noexcept { return ctime >= since && ctime <= until; }
};

// Whether anything below the folder changed in the window; every folder on
// the way is listed again, and a failure to list one is an error (the item
// stays where it is).
std::expected<bool, SyncError> changed_below(const SafeRoot& root, const std::string& folder, ChangeWindow window) {
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    auto fd = root.open_dir(rel);
    if (!fd) return std::unexpected(sync_error_from_io(fd.error()));
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return std::unexpected(sync_error_from_io(FsError{errno, "opendir " + rel}));
    fd->release();
    bool changed = false;
    int failed = 0;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        failed = errno;
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failed = errno;
        break;
      }
      if (window.holds(mtime_ns(st.st_ctim.tv_sec, st.st_ctim.tv_nsec))) {
        changed = true;
        break;
      }
      if (S_ISDIR(st.st_mode)) stack.push_back(rel + "/" + std::string(name));
    }
    ::closedir(dir);
    if (failed != 0) return std::unexpected(sync_error_from_io(FsError{failed, "list " + rel}));
    if (changed) return true;
  }
  return false;
}

}  // namespace

std::expected<TrashOutcome, SyncError> trash_if_as_walked(const SafeRoot& root, std::string_view disk_path,
                                                          const LocalEntry& seen, std::int64_t walk_started_ns,
                                                          const core::Clock& clock) {
  auto now = root.stat(disk_path);
  if (!now) {
    if (now.error().code == ENOENT) return TrashOutcome::Gone;
    return std::unexpected(sync_error_from_io(now.error()));
  }
  const ChangeWindow window{walk_started_ns, file_clock_ns() + kClockSlackNs};
  if (now->symlink || now->dir != seen.dir || window.holds(now->ctime)) return TrashOutcome::Changed;
  if (!seen.dir && (!now->regular || now->size != seen.size || now->mtime != seen.mtime ||
                        (seen.ino != 0 && now->ino != seen.ino))) {
    return TrashOutcome::Changed;
  }
  if (seen.dir) {
    auto below = changed_below(root, std::string(disk_path), window);
    if (!below) return std::unexpected(below.error());
    if (*below) return TrashOutcome::Changed;
  }
  auto moved = move_to_sync_trash(root, disk_path, clock);
  if (!moved) return std::unexpected(moved.error());
  return moved->empty() ? TrashOutcome::Gone : TrashOutcome::Moved;
}

bool trash_purge_due(std::int64_t now, std::int64_t trash_purged) noexcept {
  return saturating_sub(now, trash_purged) >= kTrashPurgeInterval;
}

std::optional<std::int64_t> trash_folder_time(std::string_view name) noexcept {
  if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

bool trash_folder_expired(std::int64_t now, std::int64_t folder_time) noexcept {
  return saturating_sub(now, folder_time) > kTrashKeep;
}

}  // namespace zelvane::sync
