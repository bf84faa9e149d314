#pragma once
// The last look before sync replaces or removes a user's file where its
// stat cannot prove the file still holds the base's content
// (StatProof::lasts_to_the_act): a save of the same size within one time
// step, between the read of the digest and the act, would go unseen. The
// file first leaves its place in one rename, into ".zelvane-sync/aside/<its
// disk path>" on the same file system, where a save by its name can no
// longer reach it (a save by rename makes a new file at its place), and its
// digest is read there. Only a file that holds what was proven is replaced
// or trashed. Any other goes back to its place, never over what stands there
// now: where the file system cannot refuse to replace in the same step (many
// FUSE ones), or a new file took the place, it stays beside its place as a
// conflict copy, and nothing is lost. A file found aside when a round starts
// (the program stopped between two stages) goes back the same way before the
// walk.
//
// Threading: runs inside the pair's round; nothing shared.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/local/safe_fs.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

// The conflict copy's name for a file's name.
using CopyName = std::function<std::string(std::string_view name)>;

// What the last look asks of each file a step replaces or removes.
struct LastLook {
  // The digest the file at the key must still hold where its stat cannot
  // prove it; none where the stat does.
  std::function<std::optional<HexDigest>(std::string_view key, const LocalEntry& seen)> digest_for;
  // The name kept by a file that cannot go back to its place.
  CopyName copy_name;
  // Told the disk path of each file kept beside its place so.
  std::function<void(std::string_view copy)> kept_beside;
  // Runs as each file has been moved aside, before it is read there (a test
  // makes a save land at its place); none in the app.
  std::function<void(std::string_view place)> moved_aside;
};

// A file moved out of its place.
struct AsideFile {
  std::string place;  // its disk path in the folder
  std::string aside;  // its disk path now, in the aside folder
};

// The walk's entry of a file as the stat it must still have.
ItemStat as_seen(const LocalEntry& seen);

// Stage one: the file leaves its place while it is still as seen. ESTALE:
// it is not (a later round judges it); ENOENT or ENOTDIR: it is gone.
FsResult<AsideFile> move_aside(const SafeRoot& root, std::string_view place, const ItemStat& seen);

// Stage two: whether it holds exactly `sha`, read where it is now.
std::expected<bool, SyncError> holds_content(const SafeRoot& root, const AsideFile& file, const HexDigest& sha);

// Stage three where it does not, or the step cannot go on: back at its
// place, or beside it under the conflict copy's name (see above). Gives its
// disk path now.
std::expected<std::string, SyncError> put_back(const SafeRoot& root, const AsideFile& file, const CopyName& copy_name);

// Stage three where it does: the file, replaced at its place, is removed.
FsStatus drop_aside(const SafeRoot& root, const AsideFile& file);

// The aside folders left empty once a file left them, up to the aside
// folder itself, so that a round finds none.
void prune_aside(const SafeRoot& root, std::string_view aside);

// Whether anything was left aside (one look at the aside folder).
bool anything_aside(const SafeRoot& root);

// Every file left aside goes back as put_back puts it; gives the disk
// paths of those kept as conflict copies.
std::expected<std::vector<std::string>, SyncError> restore_aside(const SafeRoot& root, const CopyName& copy_name);

}  // namespace zelvane::sync
