#pragma once
// The local side of a round: the scan of a pair's folder into a LocalTree,
// the turning of local failures into SyncError, and the file identity the
// round decides with (content hashes, change tests, new bases).
//
// Threading: scan_local_tree runs on a blocking-pool thread, or on a
// LocalScan's own, and lists folders on up to four threads of its own; it
// touches no shared state. The rest runs inside the pair's round on what it
// owns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sync/local/ignore.hpp"
#include "sync/local/safe_fs.hpp"
#include "sync/pair/records.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::sync {

inline constexpr std::size_t kMaxLocalEntries = 200000;
inline constexpr std::string_view kMetaDirName = ".zelvane-sync";

// A text that is almost always empty, held as one pointer: an entry of a
// large tree takes a quarter less than with a string in its place.
class RareText {
 public:
  RareText() = default;
  // Implicit: taken wherever a text was taken before.
  RareText(std::string text)  // NOLINT(google-explicit-constructor)
      : text_(text.empty() ? nullptr : std::make_unique<std::string>(std::move(text))) {}
  RareText(const char* text) : RareText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  RareText(const RareText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  RareText(RareText&&) noexcept = default;
  RareText& operator=(const RareText& other) {
    if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  RareText& operator=(RareText&&) noexcept = default;
  ~RareText() = default;

  bool empty() const { return !text_; }
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  friend bool operator==(const RareText& a, const RareText& b) { return a.view() == b.view(); }

 private:
  std::unique_ptr<std::string> text_;
};

struct LocalEntry {
  // The path as the file system spells it, "/"-joined, only when that is not
  // its key (a name not in NFC); empty for all others, so a large tree does
  // not hold each path twice. Read it through disk_path().
  RareText disk_spelling;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool dir = false;
  // Another name on disk has the same NFC form: the key stands for two items
  // and the scan kept only one of them.
  bool twin = false;
  std::uint64_t ino = 0;
  // identity_stamp at the scan: with the inode, what tells this item from
  // one that had its inode before; 0 when the file system tells nothing.
  std::uint64_t birth = 0;
  // change_stamp at the scan, for a file whose identity does not last; 0
  // when nothing is sure to move it (see change_stamp).
  std::uint64_t change_stamp = 0;

  // The path on disk of the entry under this key.
  std::string_view disk_path(std::string_view key) const { return disk_spelling.empty() ? key : disk_spelling.view(); }
  bool operator==(const LocalEntry&) const = default;
};

// What an entry under the key keeps of its path on disk (see disk_spelling).
inline std::string disk_spelling_for(std::string_view key, std::string disk) {
  if (disk == key) return {};  // not clear(): that would keep the text's room
  return disk;
}

// NFC relative path -> entry, in byte order.
using LocalTree = std::map<std::string, LocalEntry>;

// A file's size, time and inode at one moment. Unsettled: the kernel's
// coarse clock had not passed the time yet (or the file moved while it was
// read), so a later write could leave all three as they are; a base made
// from it keeps a time that cannot match, and the next round reads the
// content instead of trusting the time.
struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint64_t ino = 0;
  bool settled = true;
  std::uint64_t birth = 0;  // identity_stamp

  bool operator==(const FileIdentity&) const = default;
  bool same_file(const LocalEntry& e) const {
    return size == e.size && mtime == e.mtime && ino == e.ino && birth == e.birth;
  }
};

// Whether a file time has settled at the moment `now_ns`: the clock has
// passed it by more than the file system's step, so that a later change
// cannot leave it as it is. A time of whole seconds most often comes from a
// file system that keeps no finer one (exFAT and FAT keep 2-second steps).
bool settled_time(std::int64_t time_ns, std::int64_t now_ns);

// What moves whenever a file is renamed, written or has its time set, within
// one mount's life, mixed into one number with the mount it holds for: the
// change time (which no program can set), the device and the mount's id.
// The walk's for each file whose identity does not last, and the hash's for
// what it read, so that a later round trusts a digest a round read only
// while the file shows the very stamp it had when read (ProvenFiles). 0 when
// nothing is sure to move it: the change time not settled at the look, or
// FUSE, whose daemon makes up both inode numbers and change times, on a
// kernel that gives no mount id which is never given twice (a stick mounted
// again numbers its files afresh, in the order they are looked up).
struct StampParts {
  std::int64_t ctime = 0;  // nanoseconds
  std::uint64_t dev = 0;
  std::uint64_t mount = 0;  // the mount's id, 0 when unknown
  bool mount_unique = false;  // never given to another mount before a reboot
  bool fuse = false;
};
std::uint64_t change_stamp(const StampParts& parts, std::int64_t now_ns);

// The identity of a file as just seen, judged settled against the coarse clock.
FileIdentity observed_identity(std::uint64_t size, std::int64_t mtime, std::uint64_t ino, std::uint64_t birth);
// The same judged at the moment `now_ns` (nanoseconds since the Unix epoch).
FileIdentity observed_identity(std::uint64_t size, std::int64_t mtime, std::uint64_t ino, std::uint64_t birth,
                               std::int64_t now_ns);

// The identity as the scan saw it; a base that matched it is settled already.
inline FileIdentity scanned_identity(const LocalEntry& e) {
  return FileIdentity{e.size, e.mtime, e.ino, true, e.birth};
}

// An item's identity on disk: its inode with the stamp that tells it from a
// later item given the same inode. Known only when both are.
struct ItemKey {
  std::uint64_t ino = 0;
  std::uint64_t birth = 0;
  bool known() const { return ino != 0 && birth != 0; }
  bool operator==(const ItemKey&) const = default;
};
struct ItemKeyHash {
  std::size_t operator()(const ItemKey& k) const noexcept {
    return static_cast<std::size_t>(k.ino * 0x9e3779b97f4a7c15ULL ^ k.birth);
  }
};
inline ItemKey key_of(const LocalEntry& e) { return ItemKey{e.ino, e.birth}; }

// The inode a base keeps of an item: only with its stamp. Where the file
// system does not keep inodes (no stamp), the number one mount gave means
// nothing to a later round, and 0 (unknown) is kept instead.
inline std::uint64_t lasting_ino(std::uint64_t ino, std::uint64_t birth) { return birth == 0 ? 0 : ino; }
inline ItemKey key_of(const Base& b) { return ItemKey{b.ino, b.birth}; }

// Whether the local item is the base's item itself: both identities known
// and equal. An unknown one proves nothing (the item counts as another).
inline bool is_same_item(const LocalEntry& local, const Base& base) {
  return key_of(base).known() && key_of(local) == key_of(base);
}

// A content hash with the identity the file had while it was read: a base
// must pair the two, never a hash with a later look at the file.
struct HashedFile {
  std::string sha;  // lower-case hex SHA-256
  FileIdentity seen;
  // change_stamp while the file was read; 0 when it moved meanwhile or
  // nothing proves it.
  std::uint64_t change_stamp = 0;
  // The mount the stamp holds for, where the kernel gives an id never given
  // to another mount before a reboot; else 0 (the stamp then holds only
  // for this process's life).
  std::uint64_t mount = 0;
};

// disk_path -> hash, for one round.
using HashCache = std::map<std::string, HashedFile>;

// The files and folders the walk passed over for a name that is not UTF-8,
// by the key of the folder holding them. A synced item renamed to such a
// name keeps its inode, which tells it from anything else left out this way.
struct ForeignItem {
  std::uint64_t ino = 0;
  bool dir = false;
  std::uint64_t birth = 0;  // identity_stamp
  bool operator==(const ForeignItem&) const = default;
};
struct ForeignNames {
  std::map<std::string, std::vector<ForeignItem>> by_folder;
  std::size_t kept = 0;
  // Some were passed over unseen (too many, or their stat failed): any
  // synced item missing from the walk may be one of them.
  bool overflow = false;
};

// Every file and folder below the root that the rules admit. Links, names
// that are not UTF-8, FIFOs, sockets and devices are left out (reading one
// could block); ".zelvane-sync" in the root is left out. More than
// kMaxLocalEntries ends the scan with the error text "too-many". With
// `foreign`, the files and folders left out for their names are put there.
core::Result<LocalTree> scan_local_tree(const std::filesystem::path& root, const std::vector<IgnoreRule>& rules,
                                        ForeignNames* foreign = nullptr);

// A scan on a thread of its own, started before the round needs it, so that
// reading the pair's state, asking the server for its changes and mapping
// the remote tree all happen while the disk is walked. Its result is taken
// once; dropping a scan that was not taken waits for its thread.
class LocalScan {
 public:
  // Scans in take() instead when no thread can be started.
  static std::shared_ptr<LocalScan> start(std::filesystem::path root, std::vector<IgnoreRule> rules);
  // The scan's result; waits for it. The names it passed over for not being
  // UTF-8 go to `foreign` when given.
  core::Result<LocalTree> take(ForeignNames* foreign = nullptr);
  // Waits until the walk is over, leaving its result to take().
  void wait() const;

 private:
  LocalScan(std::future<core::Result<LocalTree>> result, std::shared_ptr<ForeignNames> foreign)
      : result_(std::move(result)), foreign_(std::move(foreign)) {}
  std::future<core::Result<LocalTree>> result_;
  // Written by the walk, read once its result is in.
  std::shared_ptr<ForeignNames> foreign_;
};

// "too-many" becomes TooMany, anything else Io with the text.
SyncError sync_error_from_io(const core::Error& error);
SyncError sync_error_from_io(const FsError& error);

// The lower-case hex SHA-256 of what a blocking descriptor reads from where
// it stands to the end; `disk_path` names it in an error.
std::expected<std::string, SyncError> sha256_to_end(int fd, std::string_view disk_path);

// The hash of a file below the root, read once per round through the cache.
std::expected<HashedFile, SyncError> file_hash(const SafeRoot& root, std::string_view disk_path, HashCache& cache);
std::expected<std::string, SyncError> file_sha256(const SafeRoot& root, std::string_view disk_path,
                                                  HashCache& cache);

// Size, time and identity as the base recorded them (an unknown inode or
// stamp matches: the content then decides where it must).
inline bool same_stat(const LocalEntry& local, const Base& base) {
  return local.size == base.size && local.mtime == base.mtime && (base.ino == 0 || base.ino == local.ino) &&
         (base.birth == 0 || base.birth == local.birth);
}

// Whether the local item differs from its base; size and time equal to the
// base's count as unchanged without reading, otherwise the content decides.
std::expected<bool, SyncError> local_changed(const SafeRoot& root, std::string_view key, const LocalEntry& local,
                                             const Base& base, HashCache& cache);

// What a base made from an unsettled identity keeps below the time it saw:
// no stat matches it, so the content is read until a later record settles
// it, while the time it stands for is still known (content_proof.hpp).
inline constexpr std::int64_t kUnsettledMark = 1;

// Stores a file's new base with the identity seen when its content was
// hashed or written, never one read later: a file changed since then must
// not match a base holding the old content's hash.
void record_file_base(PairState& state, std::string_view key, std::string_view id, const HexDigest& sha,
                      const FileIdentity& seen);

}  // namespace zelvane::sync
