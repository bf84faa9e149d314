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

// Whether the item at the disk path is still the one the walk recorded.
std::expected<bool, SyncError> still_as_walked(const SafeRoot& root, std::string_view disk_path, const LocalEntry& seen) {
  auto now = root.stat(disk_path);
  if (!now) {
    if (now.error().code == ENOENT || now.error().code == ENOTDIR) return false;
    return std::unexpected(sync_error_from_io(now.error()));
  }
  if (now->symlink || now->dir != seen.dir || now->mtime != seen.mtime || (seen.ino != 0 && now->ino != seen.ino)) {
    return false;
  }
  return seen.dir || (now->regular && now->size == seen.size);
}

}  // namespace

std::expected<TrashOutcome, SyncError> trash_if_as_walked(const SafeRoot& root, const LocalTree& walked,
                                                          std::string_view key, const LocalEntry& seen,
                                                          const core::Clock& clock) {
  const std::string disk_path(seen.disk_path(key));
  if (auto there = root.stat(disk_path); !there && there.error().code == ENOENT) return TrashOutcome::Gone;
  auto same = still_as_walked(root, disk_path, seen);
  if (!same) return std::unexpected(same.error());
  if (!*same) return TrashOutcome::Changed;
  if (seen.dir) {
    for (const auto& [below_key, entry] : local_descendants(walked, key)) {
      auto kept = still_as_walked(root, entry.disk_path(below_key), entry);
      if (!kept) return std::unexpected(kept.error());
      if (!*kept) return TrashOutcome::Changed;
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
