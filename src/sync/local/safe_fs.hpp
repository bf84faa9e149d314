#pragma once
// The one way sync touches a synchronised folder. Every path below the pair
// root is resolved from the root's directory descriptor one component at a
// time with O_NOFOLLOW, so a symbolic link anywhere inside (even one swapped
// in after the scan) is never followed. Renames never replace an item the
// round did not see: a target that was absent must still be absent
// (RENAME_NOREPLACE), and a target that was seen must still have the size
// and modification time the round saw.
//
// Relative paths are disk paths: components joined by "/", none empty, "."
// or ".."; anything else is refused with EINVAL before the disk is touched.
//
// Threading: a SafeRoot may be used from several threads at once; it holds
// only the root's descriptor.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace zelvane::sync {

struct FsError {
  int code = 0;      // errno
  std::string what;  // the operation and the relative path
  std::string text() const;
};

template <class T>
using FsResult = std::expected<T, FsError>;
using FsStatus = std::expected<void, FsError>;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// What lstat says of an item (links are reported, never followed).
struct ItemStat {
  bool dir = false;
  bool regular = false;
  bool symlink = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // mtime_ns
  std::uint64_t ino = 0;
  // identity_stamp: what tells this item from a later one given its inode.
  // Read where an item's identity is checked (stat, an opened file), 0 where
  // nothing asked for it.
  std::uint64_t birth = 0;
};

// What is at an open file's path now, and whether it is that open file
// itself (same device and inode): then its size and time are the open
// file's own at this moment.
struct PathLook {
  ItemStat item;
  bool same_file = false;
};

// A regular file open for reading (see SafeRoot::open_file), with the folder
// its path was resolved to, so that a later look at the path walks nothing
// again. Borrows the root's descriptor for an item right in the root: it
// must not outlive its SafeRoot.
class OpenFile {
 public:
  int fd() const noexcept { return file_.get(); }
  // What fstat said right after the open.
  const ItemStat& opened() const noexcept { return opened_; }
  // One lstat of the path in its folder; a link there is reported, never followed.
  FsResult<PathLook> look_at_path() const;
  // The descriptor alone (still non-blocking).
  UniqueFd release() &&;

 private:
  friend class SafeRoot;
  UniqueFd file_;
  UniqueFd dir_owned_;  // empty when the folder is the root
  int dir_ = -1;
  std::string name_;
  std::string rel_;
  ItemStat opened_;
  dev_t dev_ = 0;
};

// One read from an open file, repeated when a signal cut it off: errno on
// failure, 0 at the end.
std::expected<std::size_t, int> read_some(const OpenFile& file, char* buf, std::size_t len);

// Nanoseconds since the epoch; 0 before it, saturated past 2262.
std::int64_t mtime_ns(std::int64_t seconds, std::int64_t nanoseconds) noexcept;

// "name (n).ext" (the extension from the last full stop after the first
// byte); the stem is cut on a character boundary so the name stays within
// 255 bytes.
std::string numbered_variant(std::string_view name, unsigned n);

// Moves a regular file to a name that must be free, and never replaces
// what another program makes there in the same instant: errno, 0 once the
// file is there. Where the file system refuses a rename's target itself
// (RENAME_NOREPLACE) that is the one call; where it takes hard links (most
// FUSE ones), a link made at the name (which fails on anything there) and
// the old name removed; elsewhere (exFAT through FUSE answers both with an
// error even onto a free name) the name is taken by creating the file
// exclusively and the bytes, mode and times are copied into it. A save by
// rename that lands at the name meanwhile replaces that new file, never the
// other way round: the move then fails with EEXIST and the file stays where
// it was.
int move_file_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// The last step of move_file_no_replace by itself: the bytes, mode and times
// copied into a file made at `to` (O_EXCL), then `from` removed. The file
// there is a new one, with an identity of its own.
int copy_into_new_name(int from_dir, const char* from, int to_dir, const char* to);

// 0 while the item `name` in the folder is the regular file seen (type,
// size, time and, where the round knew them, inode and stamp); ESTALE when
// it is another or changed; errno when the look fails.
int still_as_seen_at(int dir_fd, const char* name, const ItemStat& seen);

class SafeRoot {
 public:
  // Opens the root folder itself (the user chose it; a link there is theirs).
  static FsResult<SafeRoot> open(const std::filesystem::path& root);

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }

  FsResult<ItemStat> stat(std::string_view rel) const;
  // A folder for listing; "" is the root.
  FsResult<UniqueFd> open_dir(std::string_view rel) const;
  // A regular file for reading: opened non-blocking, refused (EINVAL) after
  // fstat when it is anything else, so a FIFO or device never blocks. The
  // descriptor stays non-blocking; read it with read_some.
  FsResult<OpenFile> open_file(std::string_view rel) const;
  // The same, as a plain blocking descriptor.
  FsResult<UniqueFd> open_read(std::string_view rel) const;
  // A new file; EEXIST when anything is there.
  FsResult<UniqueFd> create_new(std::string_view rel, mode_t mode = 0666) const;
  // The folder and every missing folder above it (mode before the umask).
  FsStatus make_dirs(std::string_view rel, mode_t mode = 0777) const;

  // Moves an item to a target that must not exist.
  FsStatus rename_new(std::string_view from, std::string_view to) const;
  // Like rename_new, but on EEXIST takes the first free numbered variant of
  // the target's name; gives the target's disk path used.
  FsResult<std::string> rename_numbered(std::string_view from, std::string_view to) const;
  // Replaces the target only while it is still the file the round saw (same
  // type, size and modification time); ESTALE otherwise. With no item seen
  // the target must be absent, as in rename_new.
  FsStatus rename_over(std::string_view from, std::string_view to, const std::optional<ItemStat>& seen) const;
  // Moves a regular file to a target that must not exist (as rename_new),
  // only while the file is still the one seen (type, size, time and
  // identity); ESTALE otherwise, ENOENT when it is gone.
  FsStatus move_if_as_seen(std::string_view from, std::string_view to, const ItemStat& seen) const;
  // Like rename_new, but never replaces what another program makes at the
  // target in between, also where the file system cannot refuse a rename's
  // target (move_file_no_replace): for a caller that must never risk it.
  FsStatus rename_new_strict(std::string_view from, std::string_view to) const;

  FsStatus remove_file(std::string_view rel) const;
  // A folder and everything in it; links inside are removed, not followed.
  FsStatus remove_tree(std::string_view rel) const;

 private:
  SafeRoot(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // The folder holding the last component (the root's own descriptor when
  // there is no folder above it, else one opened here), and that component.
  struct Parent {
    UniqueFd owned;
    int fd = -1;
    std::string name;
  };
  FsResult<Parent> open_parent(std::string_view rel, const char* op, bool create, mode_t mode = 0777) const;

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace zelvane::sync
