#pragma once
// The last look before sync replaces or removes a user's file where its
// stat cannot prove the file still holds the base's content
// (StatProof::lasts_to_the_act): a save of the same size within one time
// step, between the read of the digest and the act, would go unseen. The
// file first leaves its place in one rename, into the aside folder
// ".zelvane-sync/aside" on the same file system, where a save by its name
// can no longer reach it (a save by rename makes a new file at its place),
// and its digest is read there. Only a file that holds what was proven is
// replaced or trashed.
//
// Any other goes back to its own name whenever its place is free, on every
// file system (see move_file_no_replace for those that cannot refuse a
// rename's target), and never over what stands there now: only where
// something else holds its place does it stay beside it as a conflict copy.
// It goes back into the folder it left even where that folder was renamed
// meanwhile: the look holds the folder open. A file found aside when a round
// starts (the program stopped between two stages) goes back the same way
// before the walk; its name in the aside folder says where it came from.
//
// Cost on the everyday path (a download over a file on exFAT through FUSE,
// where every call is a round trip): one rename there, one read, and the
// file dropped; the aside folder is made once a round and its descriptor
// kept, and is removed when the round ends.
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

// The aside folder of one round: made at the first look, its descriptor kept
// so that no later look walks or makes it again; removed once the round is
// done with it, when nothing is left in it.
class AsideFolder {
 public:
  explicit AsideFolder(const SafeRoot& root) : root_(root) {}
  ~AsideFolder();
  AsideFolder(const AsideFolder&) = delete;
  AsideFolder& operator=(const AsideFolder&) = delete;

  const SafeRoot& root() const noexcept { return root_; }
  // The folder's descriptor, made where it is missing.
  FsResult<int> fd();

 private:
  const SafeRoot& root_;
  UniqueFd fd_;
};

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
  // The round's aside folder.
  AsideFolder* folder = nullptr;
};

// A file moved out of its place.
struct AsideFile {
  std::string place;  // its disk path in the folder when it left
  std::string aside;  // its disk path now, below the aside folder
  // The folder it left, held open: it goes back into that folder wherever
  // the folder is now. Empty for a file found aside when a round starts.
  UniqueFd place_dir;
};

// The walk's entry of a file as the stat it must still have.
ItemStat as_seen(const LocalEntry& seen);

// Stage one: the file leaves its place while it is still as seen. ESTALE:
// it is not (a later round judges it); ENOENT or ENOTDIR: it is gone.
FsResult<AsideFile> move_aside(AsideFolder& folder, std::string_view place, const ItemStat& seen);

// Stage two: whether it holds exactly `sha`, read where it is now.
std::expected<bool, SyncError> holds_content(AsideFolder& folder, const AsideFile& file, const HexDigest& sha);

// Stage three where it does not, or the step cannot go on: back at its
// place, or beside it under the conflict copy's name (see above). Gives its
// disk path now; logs the act once.
std::expected<std::string, SyncError> put_back(AsideFolder& folder, const AsideFile& file, const CopyName& copy_name);

// Stage three where it does: the file, replaced at its place, is removed.
FsStatus drop_aside(AsideFolder& folder, const AsideFile& file);

// Whether anything was left aside (one look at the aside folder).
bool anything_aside(const SafeRoot& root);

// Every file left aside goes back as put_back puts it; gives the disk
// paths of those kept as conflict copies.
std::expected<std::vector<std::string>, SyncError> restore_aside(const SafeRoot& root, const CopyName& copy_name);

// The name in the aside folder for a file's disk path (and the folder it is
// in, by an identity that lasts; 0 where none does), and back: the place,
// and that folder's inode and identity stamp. Paths too long for one name
// are kept below the aside folder as they stand.
std::string aside_name(std::string_view place, std::uint64_t dir_ino = 0, std::uint64_t dir_stamp = 0);
struct AsideOrigin {
  std::string place;
  std::uint64_t dir_ino = 0;
  std::uint64_t dir_stamp = 0;
};
std::optional<AsideOrigin> aside_origin(std::string_view name);

}  // namespace zelvane::sync
