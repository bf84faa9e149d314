#include "sync/local/trash.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>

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

enum class Look { Same, Changed, Gone };

// The item at the disk path against the walk's record of it.
std::expected<Look, SyncError> look_again(const SafeRoot& root, std::string_view disk_path, const LocalEntry& seen) {
  auto now = root.stat(disk_path);
  if (!now) {
    if (now.error().code == ENOENT || now.error().code == ENOTDIR) return Look::Gone;
    return std::unexpected(sync_error_from_io(now.error()));
  }
  if (now->symlink || now->dir != seen.dir || now->mtime != seen.mtime || (seen.ino != 0 && now->ino != seen.ino)) {
    return Look::Changed;
  }
  return seen.dir || (now->regular && now->size == seen.size) ? Look::Same : Look::Changed;
}

}  // namespace

std::expected<TrashOutcome, SyncError> trash_if_as_walked(const SafeRoot& root, const LocalTree& walked,
                                                          std::string_view key, const LocalEntry& seen,
                                                          const core::Clock& clock) {
  const std::string disk_path(seen.disk_path(key));
  auto look = look_again(root, disk_path, seen);
  if (!look) return std::unexpected(look.error());
  if (*look == Look::Gone) return TrashOutcome::Gone;
  if (*look == Look::Changed) return TrashOutcome::Changed;
  if (seen.dir) {
    // The keys below it: from key + "/" up to key + "0" ('/' + 1).
    const std::string folder(key);
    const auto end = walked.lower_bound(folder + "0");
    for (auto it = walked.lower_bound(folder + "/"); it != end; ++it) {
      auto below = look_again(root, it->second.disk_path(it->first), it->second);
      if (!below) return std::unexpected(below.error());
      if (*below != Look::Same) return TrashOutcome::Changed;
    }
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
