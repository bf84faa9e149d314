#pragma once
// The pair's metadata folder ".zelvane-sync" (partial downloads in "tmp",
// the local trash in "trash") and the id check for server paths. Sync never
// deletes a local item: what the server deleted moves into
// trash/<Unix seconds>/<its disk path>, and an item already trashed there in
// the same second is kept beside it under a numbered name.
//
// Threading: runs inside the pair's round; nothing shared.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "sync/local/safe_fs.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

inline constexpr std::int64_t kTrashPurgeInterval = 86400;  // seconds
inline constexpr std::int64_t kTrashKeep = 30 * 86400;       // seconds

// root/.zelvane-sync/<name>
std::filesystem::path sync_meta_path(const std::filesystem::path& root, std::string_view name);

// Moves the item into this second's trash folder; gives the disk path below
// the root that it now has. An item that is already gone is success (an
// empty path).
std::expected<std::string, SyncError> move_to_sync_trash(const SafeRoot& root, std::string_view disk_path,
                                                         const core::Clock& clock = core::system_clock());

enum class TrashOutcome { Moved, Gone, Changed };

// Trashes an item that a round judged from its walk, seconds before: the
// user may have saved into it since. It moves only while it is still what
// the walk saw: a file of the walk's size, time and inode; a folder of the
// walk's time and inode (adding, removing or renaming a name in it moves
// its time), and so every folder and file the walk found below it.
// Otherwise nothing moves (Changed) and a later round decides again. Gone:
// nothing is there. `walked` is the walk's tree, `seen` its entry at `key`.
std::expected<TrashOutcome, SyncError> trash_if_as_walked(const SafeRoot& root, const LocalTree& walked,
                                                          std::string_view key, const LocalEntry& seen,
                                                          const core::Clock& clock = core::system_clock());

// Whole seconds since the epoch; 0 before it.
std::int64_t unix_seconds(core::SysTime t) noexcept;

// The purge is due when a day has passed since the stored stamp. The stamp
// comes from disk: the difference saturates instead of overflowing.
bool trash_purge_due(std::int64_t now, std::int64_t trash_purged) noexcept;

// A trash folder's time from its name (decimal digits only); nothing for
// any other name, a number too large included.
std::optional<std::int64_t> trash_folder_time(std::string_view name) noexcept;

// Older than 30 days; a time in the future never is.
bool trash_folder_expired(std::int64_t now, std::int64_t folder_time) noexcept;

}  // namespace zelvane::sync
