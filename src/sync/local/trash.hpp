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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "sync/local/last_look.hpp"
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
// empty path). `from`: where the item is now, when it already left
// disk_path (set aside); it is kept in the trash as disk_path.
std::expected<std::string, SyncError> move_to_sync_trash(const SafeRoot& root, std::string_view disk_path,
                                                         const core::Clock& clock = core::system_clock(),
                                                         std::string_view from = {});

enum class TrashOutcome { Moved, Gone, Changed, Kept };

struct TrashResult {
  TrashOutcome outcome = TrashOutcome::Gone;
  // The keys of the walk (the item's own and those below it) whose items
  // left the folder: their bases are done with.
  std::vector<std::string> left;
  // An item below stayed because it was saved after the walk after all.
  bool saved_since = false;
};

// Runs once an item to be trashed was found as the walk saw it, just before
// it moves; a test makes a save land exactly there.
using TrashStepHook = std::function<void(std::string_view disk_path)>;

// Trashes an item that a round judged from its walk, seconds before: the
// user may have saved into it since, and may save while it moves. Each file
// moves on its own, only while it is still what the walk saw (its size, time
// and inode), and is put back when what moved turns out newer. Where that
// stat cannot prove it (`last_look` gives the digest it must hold), it is
// moved aside first and goes on into the trash only when it holds that
// digest; otherwise it goes back (last_look.hpp) and counts as changed. A folder is
// removed only once empty, deepest first, so whatever it holds that the walk
// left out (ignored, a name that is not UTF-8, a link, a twin) or did not
// see stays in it with the folder (Kept).
// Changed: the item, or a folder at or below it, is not as walked (a name
// added, removed or renamed moves a folder's time); nothing moves and a later
// round decides again. Gone: nothing is there. `walked` is the walk's tree,
// `seen` its entry at `key`.
std::expected<TrashResult, SyncError> trash_if_as_walked(const SafeRoot& root, const LocalTree& walked,
                                                         std::string_view key, const LocalEntry& seen,
                                                         const LastLook& last_look,
                                                         const core::Clock& clock = core::system_clock(),
                                                         const TrashStepHook& step = {});

// Whole seconds since the epoch; 0 before it.
std::int64_t unix_seconds(core::SysTime t) noexcept;

// The purge is due when a day has passed since the stored stamp. The stamp
// comes from disk: the difference saturates instead of overflowing.
bool trash_purge_due(std::int64_t now, std::int64_t trash_purged) noexcept;

// A trash folder's time from its name: a signed 64-bit decimal, digits with
// an optional "+" or "-" before them; nothing for any other name, a number
// out of range included.
std::optional<std::int64_t> trash_folder_time(std::string_view name) noexcept;

// Older than 30 days; a time in the future never is.
bool trash_folder_expired(std::int64_t now, std::int64_t folder_time) noexcept;

}  // namespace zelvane::sync
