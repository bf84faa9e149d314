/*
 * Carries out file operations below one root folder through directory descriptors, so an operation
 * acts on the folder it resolved even if names above it change meanwhile. Each SafeRoot operation
 * on a path first passes through open_parent, which checks the path and yields a folder descriptor
 * and a last name; the *at system calls then work on that pair. Plain int helpers return 0 or an
 * errno value, and the methods wrap that into FsError with the operation and path. Moves differ in
 * how they treat the target: refuse it, number around it, or replace it after a check.
 */
#include "sync/local/safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "sync/local/unicode.hpp"
#include "sync/pair/identity.hpp"

namespace zelvane::sync {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr unsigned kMaxVariants = 9999;
// Bounds the recursion in remove_below, where each level of folders keeps a directory stream open
// and a stack frame in use.
constexpr int kMaxTreeDepth = 4096;

FsError error(int code, const char* op, std::string_view rel) {
  return FsError{code, std::string(op) + " " + std::string(rel)};
}

// The result converts to an FsResult of any value type and to FsStatus, so one helper serves every
// method here.
std::unexpected<FsError> fail(int code, const char* op, std::string_view rel) {
  return std::unexpected(error(code, op, rel));
}

// Walks the components between slashes: "a/b" passes, while "/a", "a//b" and "a/" each yield an
// empty part and are refused. A NUL byte is refused because the system calls would stop reading
// the name there and act on a shorter one than was checked.
bool valid_rel(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = rel.find('/', start);
    const auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

ItemStat to_item(const struct stat& st) {
  ItemStat s;
  s.dir = S_ISDIR(st.st_mode);
  s.regular = S_ISREG(st.st_mode);
  s.symlink = S_ISLNK(st.st_mode);
  // A folder's own size says nothing about its contents, so it counts as 0; a negative size must
  // not reach the cast, which would turn it into a huge number.
  s.size = s.dir || st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  s.mtime = mtime_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  s.ino = st.st_ino;
  return s;
}

// Returns 0 or an errno value, EEXIST when the target is taken. Only EINVAL leads to the second
// way; any other error from renameat2 is the final answer.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system that cannot refuse to replace (many FUSE ones): it is
  // looked at first. Something made at the place in the instant between
  // would be replaced; nothing else here can do better.
  struct stat st{};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  // ENOENT is the one outcome that shows the name to be free; any other failed look ends the move.
  if (errno != ENOENT) return errno;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

}  // namespace

// Source and target are named by folder descriptor and name. The source is removed only after the
// bytes are flushed, the times set and the target looked at again, so a failure before that leaves
// the source in place.
int copy_into_new_name(int from_dir, const char* from, int to_dir, const char* to) {
  UniqueFd in(::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return errno;
  struct stat src{};
  if (::fstat(in.get(), &src) != 0) return errno;
  if (!S_ISREG(src.st_mode)) return EINVAL;
  UniqueFd out(::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, src.st_mode & 07777));
  if (out.get() < 0) return errno;
  // Device and inode identify the file made here. Since `out` stays open to the end, the inode
  // cannot be given to another file while still_ours compares it.
  struct stat made{};
  if (::fstat(out.get(), &made) != 0) return errno;
  // Only the file made here is ever removed again: a save by rename may
  // have put another at the name since.
  const auto still_ours = [&]() {
    struct stat now{};
    return ::fstatat(to_dir, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
           now.st_ino == made.st_ino;
  };
  // The error is passed in as a value, because the calls made while cleaning up may overwrite
  // errno.
  const auto undo = [&](int err) {
    if (still_ours()) ::unlinkat(to_dir, to, 0);
    return err;
  };
  std::vector<char> buf(1 << 16);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo(errno);
    if (n == 0) break;
    // A write may take fewer bytes than asked: with n at 65536 and 4096 written, the next turn
    // starts at offset 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return undo(errno);
      done += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // These times come from the fstat made before the first read, so reading the source does not
  // alter them. They are set after the last write, which would otherwise move the modification
  // time again.
  const struct timespec times[2] = {src.st_atim, src.st_mtim};
  if (::fsync(out.get()) != 0 || ::futimens(out.get(), times) != 0) return undo(errno);
  // Another program that opened the name meanwhile wrote into this file:
  // what it wrote stays, and so does the file aside.
  struct stat after{};
  if (::fstat(out.get(), &after) != 0) return undo(errno);
  // With 100 bytes copied and a size of 120 now, someone else has written to the file; EEXIST is
  // returned and both files stay.
  if (static_cast<std::uint64_t>(after.st_size) != copied || !still_ours()) return EEXIST;
  return ::unlinkat(from_dir, from, 0) == 0 ? 0 : errno;
}

// The cheap comparisons come first and the stamp is read only when they all agree. An inode or
// stamp of 0 in `seen` means it was not known and is skipped. A file whose bytes are the same but
// whose time moved still counts as changed.
int still_as_seen_at(int dir_fd, const char* name, const ItemStat& seen) {
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  const ItemStat now = to_item(st);
  if (!now.regular || !seen.regular || now.size != seen.size || now.mtime != seen.mtime ||
      (seen.ino != 0 && now.ino != seen.ino) || (seen.birth != 0 && identity_stamp(dir_fd, name) != seen.birth)) {
    return ESTALE;
  }
  return 0;
}

namespace {

// Tries a plain unlink first, which settles files and links in one call, and treats the item as a
// folder only when the error allows for one. The first error stops the walk, and what was removed
// up to then stays removed.
int remove_below(int dir_fd, const char* name, int depth) {
  if (depth > kMaxTreeDepth) return ELOOP;
  if (::unlinkat(dir_fd, name, 0) == 0) return 0;
  // Linux answers EISDIR for a folder and POSIX names EPERM. EPERM can also mean a file that may
  // not be removed; the open below then fails with ENOTDIR, as kDirFlags accepts only folders.
  if (errno != EISDIR && errno != EPERM) return errno;
  const int fd = ::openat(dir_fd, name, kDirFlags);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // fdopendir takes over the descriptor only on success, so here it is still ours to close, and
    // errno is saved before that.
    const int err = errno;
    ::close(fd);
    return err;
  }
  // All names are gathered before anything is removed, since whether readdir shows entries
  // correctly while the folder is changing is not guaranteed.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
  }
  int err = errno;
  for (const auto& child : names) {
    if (err != 0) break;
    err = remove_below(::dirfd(dir), child.c_str(), depth + 1);
  }
  ::closedir(dir);
  // The folder itself goes last, as it must be empty. An entry added after the listing makes this
  // rmdir fail with ENOTEMPTY.
  if (err != 0) return err;
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

// Gives text such as "stat docs/a.txt: No such file or directory" for ENOENT.
std::string FsError::text() const { return what + ": " + std::strerror(code); }

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, assigning an object to itself would close the descriptor and then keep its
  // stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// A negative part gives 0, so times before the epoch all look alike.
std::int64_t mtime_ns(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  if (seconds < 0 || nanoseconds < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tested by division so that the product below cannot overflow. For 9223372036 seconds,
  // 854775807 nanoseconds still fits exactly, and one more gives the maximum.
  if (seconds > (kMax - nanoseconds) / 1'000'000'000) return kMax;
  return seconds * 1'000'000'000 + nanoseconds;
}

// "report.tar.gz" with 2 becomes "report.tar (2).gz"; ".profile" has its only full stop at
// position 0, so it has no extension and becomes ".profile (2)".
std::string numbered_variant(std::string_view name, unsigned n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  const std::string mark = " (" + std::to_string(n) + ")";
  constexpr std::size_t kMaxName = 255;
  const std::size_t fixed = mark.size() + ext.size();
  if (fixed >= kMaxName) {
    // An extension this long is part of the name to cut, not to keep.
    return std::string(utf8_cut_bytes(name, kMaxName - mark.size())) + mark;
  }
  // For mark " (2)" and extension ".gz", 7 bytes are fixed and the stem may keep 248.
  stem = utf8_cut_bytes(stem, kMaxName - fixed);
  return std::string(stem) + mark + std::string(ext);
}

// The descriptor pins the folder: if the root is later renamed, operations still go to the same
// folder, while path() keeps the old spelling.
FsResult<SafeRoot> SafeRoot::open(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno, "open", root.string());
  return SafeRoot(root, UniqueFd(fd));
}

// For "a/b/c" it opens "a" from the root, then "b" from "a", and returns "b" with the name "c".
// The last component is not looked at, so callers must refuse links there themselves. With
// `create`, missing folders on the way are made and stay even when a later step fails.
FsResult<SafeRoot::Parent> SafeRoot::open_parent(std::string_view rel, const char* op, bool create,
                                                 mode_t mode) const {
  if (!valid_rel(rel)) return fail(EINVAL, op, rel);
  Parent out;
  out.fd = fd_.get();  // an item right in the root needs no folder of its own
  std::size_t start = 0;
  while (true) {
    const auto slash = rel.find('/', start);
    out.name.assign(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    int next = ::openat(out.fd, out.name.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means another program or thread made the name first; the open that follows decides
      // whether it is a real folder.
      if (::mkdirat(out.fd, out.name.c_str(), mode) != 0 && errno != EEXIST) return fail(errno, op, rel);
      next = ::openat(out.fd, out.name.c_str(), kDirFlags);
    }
    if (next < 0) return fail(errno, op, rel);  // ELOOP or ENOTDIR for a link
    // Assigning closes the folder of the previous step, which is why the next one had to be opened
    // first. `fd` only borrows: from `owned`, or from the root while `owned` is empty.
    out.owned = UniqueFd(next);
    out.fd = next;
    start = slash + 1;
  }
}

FsResult<ItemStat> SafeRoot::stat(std::string_view rel) const {
  auto parent = open_parent(rel, "stat", false);
  if (!parent) return std::unexpected(parent.error());
  struct stat st{};
  if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errno, "stat", rel);
  }
  ItemStat out = to_item(st);
  // Other kinds, such as links, keep a stamp of 0.
  if (out.dir || out.regular) out.birth = identity_stamp(parent->fd, parent->name.c_str());
  return out;
}

FsResult<UniqueFd> SafeRoot::open_dir(std::string_view rel) const {
  if (rel.empty()) {
    // Opening "." gives a descriptor with its own read position; a duplicate of the root's would
    // share one position between all listings.
    const int fd = ::openat(fd_.get(), ".", kDirFlags);
    if (fd < 0) return fail(errno, "opendir", rel);
    return UniqueFd(fd);
  }
  auto parent = open_parent(rel, "opendir", false);
  if (!parent) return std::unexpected(parent.error());
  const int fd = ::openat(parent->fd, parent->name.c_str(), kDirFlags);
  if (fd < 0) return fail(errno, "opendir", rel);
  return UniqueFd(fd);
}

// The checks are made on the open descriptor rather than the path, so type, size and identity
// belong to the very file that will be read.
FsResult<OpenFile> SafeRoot::open_file(std::string_view rel) const {
  auto parent = open_parent(rel, "open", false);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd fd(::openat(parent->fd, parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno, "open", rel);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno, "open", rel);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL, "open (not a regular file)", rel);
  OpenFile file;
  file.file_ = std::move(fd);
  // Moving the owner leaves the descriptor number unchanged, so the `fd` copied next stays valid.
  file.dir_owned_ = std::move(parent->owned);
  file.dir_ = parent->fd;
  file.name_ = std::move(parent->name);
  file.rel_ = std::string(rel);
  file.opened_ = to_item(st);
  file.opened_.birth = identity_stamp(file.file_.get(), "");
  file.dev_ = st.st_dev;
  return file;
}

FsResult<UniqueFd> SafeRoot::open_read(std::string_view rel) const {
  auto file = open_file(rel);
  if (!file) return std::unexpected(file.error());
  // Reads of a regular file never block; plain blocking reads from here on.
  const int flags = ::fcntl(file->fd(), F_GETFL);
  if (flags >= 0) ::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK);
  return std::move(*file).release();
}

FsResult<PathLook> OpenFile::look_at_path() const {
  struct stat st{};
  if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno, "stat", rel_);
  // Inode numbers are unique only within a device, so both must match; the open file keeps its
  // inode from being reused.
  return PathLook{to_item(st), st.st_dev == dev_ && st.st_ino == opened_.ino};
}

UniqueFd OpenFile::release() && { return std::move(file_); }

std::expected<std::size_t, int> read_some(const OpenFile& file, char* buf, std::size_t len) {
  bool cleared = false;
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Opened non-blocking so that nothing swapped in could block the open.
    // A regular file's read ignores that flag; should a file system not,
    // the read waits as a plain one would.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !cleared) {
      const int flags = ::fcntl(file.fd(), F_GETFL);
      if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
      cleared = true;
      continue;
    }
    return std::unexpected(errno);
  }
}

// The folder above must exist already, otherwise ENOENT is returned; make_dirs is what creates it.
FsResult<UniqueFd> SafeRoot::create_new(std::string_view rel, mode_t mode) const {
  auto parent = open_parent(rel, "create", false);
  if (!parent) return std::unexpected(parent.error());
  const int fd = ::openat(parent->fd, parent->name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno, "create", rel);
  return UniqueFd(fd);
}

FsStatus SafeRoot::make_dirs(std::string_view rel, mode_t mode) const {
  auto parent = open_parent(rel, "mkdir", true, mode);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(parent->fd, parent->name.c_str(), mode) == 0) return {};
  const int err = errno;
  if (err == EEXIST) {
    struct stat st{};
    // The name was taken, which is a success only for a real folder; a link to a folder is not
    // followed and gives ENOTDIR.
    if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return {};
    }
    return fail(ENOTDIR, "mkdir", rel);
  }
  return fail(err, "mkdir", rel);
}

FsStatus SafeRoot::rename_new(std::string_view from, std::string_view to) const {
  auto src = open_parent(from, "rename", false);
  if (!src) return std::unexpected(src.error());
  auto dst = open_parent(to, "rename", false);
  if (!dst) return std::unexpected(dst.error());
  if (const int err = rename_noreplace(src->fd, src->name.c_str(), dst->fd, dst->name.c_str());
      err != 0) {
    return fail(err, "rename", to);
  }
  return {};
}

// Tries the target's own name, then variants 2 to 9999, each by an actual move rather than a look
// beforehand, so a name taken in between just leads to the next.
FsResult<std::string> SafeRoot::rename_numbered(std::string_view from, std::string_view to) const {
  auto src = open_parent(from, "rename", false);
  if (!src) return std::unexpected(src.error());
  auto dst = open_parent(to, "rename", false);
  if (!dst) return std::unexpected(dst.error());
  const std::string_view dir = to.substr(0, to.size() - dst->name.size());  // with its trailing "/"
  std::string name = dst->name;
  for (unsigned n = 2;; ++n) {
    const int err = rename_noreplace(src->fd, src->name.c_str(), dst->fd, name.c_str());
    if (err == 0) return std::string(dir) + name;
    if (err != EEXIST && err != ENOTEMPTY) return fail(err, "rename", to);
    if (n > kMaxVariants) return fail(EEXIST, "rename", to);
    // Built from the original name each time, so the marks do not pile up as "a (2) (3).txt".
    name = numbered_variant(dst->name, n);
  }
}

FsStatus SafeRoot::rename_over(std::string_view from, std::string_view to,
                               const std::optional<ItemStat>& seen) const {
  if (!seen) return rename_new(from, to);
  auto src = open_parent(from, "rename", false);
  if (!src) return std::unexpected(src.error());
  auto dst = open_parent(to, "rename", false);
  if (!dst) return std::unexpected(dst.error());
  if (const int err = still_as_seen_at(dst->fd, dst->name.c_str(), *seen); err != 0) {
    // A target that was seen and is now gone has changed too, so the caller gets ESTALE for it.
    return fail(err == ENOENT ? ESTALE : err, "rename", to);
  }
  if (::renameat(src->fd, src->name.c_str(), dst->fd, dst->name.c_str()) != 0) {
    return fail(errno, "rename", to);
  }
  return {};
}

FsStatus SafeRoot::move_if_as_seen(std::string_view from, std::string_view to, const ItemStat& seen) const {
  auto src = open_parent(from, "rename", false);
  if (!src) return std::unexpected(src.error());
  auto dst = open_parent(to, "rename", false);
  if (!dst) return std::unexpected(dst.error());
  // Here the check is on the source, so ENOENT passes through unchanged and the error names
  // `from`.
  if (const int err = still_as_seen_at(src->fd, src->name.c_str(), seen); err != 0) return fail(err, "rename", from);
  if (const int err = rename_noreplace(src->fd, src->name.c_str(), dst->fd, dst->name.c_str()); err != 0) {
    return fail(err, "rename", to);
  }
  return {};
}

FsStatus SafeRoot::rename_new_strict(std::string_view from, std::string_view to) const {
  auto src = open_parent(from, "rename", false);
  if (!src) return std::unexpected(src.error());
  auto dst = open_parent(to, "rename", false);
  if (!dst) return std::unexpected(dst.error());
  if (const int err = move_file_no_replace(src->fd, src->name.c_str(), dst->fd, dst->name.c_str()); err != 0) {
    return fail(err, "rename", to);
  }
  return {};
}

int move_file_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    // Both names hold the file now; the old one goes.
    return ::unlinkat(from_dir, from, 0) == 0 ? 0 : errno;
  }
  // These errors are real answers, such as a taken name or a full disk, that copying would not get
  // round. Others, such as EPERM where hard links are not supported, lead to the copy.
  if (errno == EEXIST || errno == ENOENT || errno == ENOTDIR || errno == ENOSPC || errno == EIO) return errno;
  return copy_into_new_name(from_dir, from, to_dir, to);
}

// Removes a link itself, not what it points to, and refuses a folder.
FsStatus SafeRoot::remove_file(std::string_view rel) const {
  auto parent = open_parent(rel, "unlink", false);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->fd, parent->name.c_str(), 0) != 0) return fail(errno, "unlink", rel);
  return {};
}

// The root cannot be removed this way, as open_parent refuses an empty path; a missing item gives
// ENOENT, not success.
FsStatus SafeRoot::remove_tree(std::string_view rel) const {
  auto parent = open_parent(rel, "remove", false);
  if (!parent) return std::unexpected(parent.error());
  if (const int err = remove_below(parent->fd, parent->name.c_str(), 0); err != 0) {
    return fail(err, "remove", rel);
  }
  return {};
}

}  // namespace zelvane::sync
