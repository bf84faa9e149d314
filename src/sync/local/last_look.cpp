#include "sync/local/last_look.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "sync/local/act_log.hpp"
#include "sync/local/paths.hpp"
#include "sync/pair/identity.hpp"

namespace zelvane::sync {

namespace {

const std::string kAsideRel = std::string(kMetaDirName) + "/aside";
constexpr int kMaxAsideDepth = 4096;
// Room left in a name of 255 bytes (or UTF-16 units) for the folder's mark.
constexpr std::size_t kMaxFlatName = 200;
// Folders looked through for a folder left aside's file by its identity.
constexpr std::size_t kMaxFolderSearch = 200000;

bool gone(int code) { return code == ENOENT || code == ENOTDIR; }

// Into the aside folder, never over a file left there (one that could not
// go back). Only the round writes that folder: where the file system cannot
// refuse a rename's target, a look first is enough.
int into_aside(int from_dir, const char* from, int aside_fd, const char* name) {
  if (::renameat2(from_dir, from, aside_fd, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st{};
  if (::fstatat(aside_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from, aside_fd, name) == 0 ? 0 : errno;
}

std::string to_hex(std::uint64_t v) {
  char buf[17];
  const auto [end, _] = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, end);
}

// The folder a file goes back into, and its disk path where known.
struct Home {
  UniqueFd owned;
  int fd = -1;
  std::string path;  // "" for the root
  // Not the folder it left, which is nowhere to be found: the file is not
  // at its place there, and says so by the conflict copy's name.
  bool elsewhere = false;
};

// The folder and its path now, where it was renamed since it was opened:
// the kernel's name for the descriptor, below the root.
std::string path_now(const SafeRoot& root, int fd, std::string_view was) {
  struct stat held{}, there{};
  auto at = root.open_dir(was);
  if (::fstat(fd, &held) == 0 && at && ::fstat(at->get(), &there) == 0 && held.st_dev == there.st_dev &&
      held.st_ino == there.st_ino) {
    return std::string(was);
  }
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  const std::string full = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  const std::string base = root.path().string() + "/";
  return full.starts_with(base) ? full.substr(base.size()) : std::string(was);
}

// A folder of the root with the inode and stamp given, by a walk of the
// tree (only for a file found aside whose folder is no longer at its path,
// where identities last); none when not found.
std::optional<std::string> folder_by_identity(const SafeRoot& root, std::uint64_t ino, std::uint64_t stamp) {
  std::vector<std::string> todo{""};
  std::size_t seen = 0;
  while (!todo.empty() && seen++ < kMaxFolderSearch) {
    const std::string rel = std::move(todo.back());
    todo.pop_back();
    auto fd = root.open_dir(rel);
    if (!fd) continue;
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) continue;
    fd->release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (rel.empty() && e->d_name == kMetaDirName) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string below = join_rel(rel, e->d_name);
      if (st.st_ino == ino && identity_stamp(::dirfd(dir), e->d_name) == stamp) {
        ::closedir(dir);
        return below;
      }
      names.push_back(below);
    }
    ::closedir(dir);
    for (auto& n : names) todo.push_back(std::move(n));
  }
  return std::nullopt;
}

// Where a file found aside goes: the folder at its place's path (where an
// identity lasts, only while it is the folder the file left), else that
// folder found by its identity, else the nearest folder of the path still
// there, as a conflict copy. A folder is never made again: one renamed by
// the user would then be there twice. Where no identity lasts, a folder
// renamed is not told from one removed; the copy then goes up as new, and
// the file's node, gone from its place, is a deletion kept in the server's
// trash: a duplicate at worst, never a node following a guess.
Home home_by_path(const SafeRoot& root, const AsideOrigin& origin) {
  std::string folder(parent_path(origin.place));
  Home home;
  if (auto fd = root.open_dir(folder)) {
    struct stat st{};
    const bool same = origin.dir_stamp == kUnknownStamp ||
                      (::fstat(fd->get(), &st) == 0 && st.st_ino == origin.dir_ino &&
                       identity_stamp(fd->get(), "") == origin.dir_stamp);
    if (same) {
      home.fd = fd->get();
      home.owned = std::move(*fd);
      home.path = folder;
      return home;
    }
  }
  if (origin.dir_stamp != kUnknownStamp) {
    if (auto found = folder_by_identity(root, origin.dir_ino, origin.dir_stamp)) {
      if (auto fd = root.open_dir(*found)) {
        home.fd = fd->get();
        home.owned = std::move(*fd);
        home.path = std::move(*found);
        return home;
      }
    }
  }
  home.elsewhere = true;
  while (!folder.empty()) {
    folder = std::string(parent_path(folder));
    if (auto fd = root.open_dir(folder)) {
      home.fd = fd->get();
      home.owned = std::move(*fd);
      home.path = folder;
      return home;
    }
  }
  home.fd = root.fd();
  return home;
}

// The folder holding the file aside, and its name there.
struct AsideAt {
  UniqueFd owned;
  int fd = -1;
  std::string name;
};

FsResult<AsideAt> aside_at(const SafeRoot& root, const AsideFile& file, AsideFolder* folder = nullptr) {
  const std::string_view below = std::string_view(file.aside).substr(kAsideRel.size() + 1);
  if (folder != nullptr && below.find('/') == std::string_view::npos) {
    // Right in the aside folder: its descriptor is held, nothing is walked.
    auto fd = folder->fd();
    if (!fd) return std::unexpected(fd.error());
    AsideAt at;
    at.fd = *fd;
    at.name = std::string(below);
    return at;
  }
  const std::string parent = file.aside.substr(0, file.aside.size() - last_component(below).size() - 1);
  auto fd = root.open_dir(parent);
  if (!fd) return std::unexpected(fd.error());
  AsideAt at;
  at.fd = fd->get();
  at.owned = std::move(*fd);
  at.name = std::string(last_component(below));
  return at;
}

// Puts the file into `home` under its own name, or beside it as the
// conflict copy where something else is there; gives its disk path.
std::expected<std::string, SyncError> back_into(const SafeRoot& root, const AsideFile& file, const AsideAt& from,
                                                int home_fd, const std::string& home_path,
                                                const CopyName& copy_name, bool elsewhere = false) {
  const std::string own(last_component(file.place));
  int err = elsewhere ? EEXIST : move_file_no_replace(from.fd, from.name.c_str(), home_fd, own.c_str());
  if (err == 0) {
    const std::string now = join_rel(home_path, own);
    log_file_act(FileAct::PutBack, "last_look", file.place, now == file.place ? std::string_view{} : now);
    return now;
  }
  if (err != EEXIST && err != ENOTEMPTY && err != EISDIR) {
    return std::unexpected(sync_error_from_io(FsError{err, "rename " + file.place}));
  }
  // Its place holds something else (or is nowhere): a fresh name, which
  // nothing else makes.
  const std::string copy = copy_name(own);
  std::string name = copy;
  // A copy is a new item: where identities last it must not carry the
  // synced file's, or the next walk would take it for that file moved and
  // the file now at its place for a stranger there.
  const bool new_identity = identity_stamp(from.fd, from.name.c_str()) != kUnknownStamp;
  for (unsigned n = 2;; ++n) {
    err = new_identity ? copy_into_new_name(from.fd, from.name.c_str(), home_fd, name.c_str())
                       : move_file_no_replace(from.fd, from.name.c_str(), home_fd, name.c_str());
    if (err == 0) break;
    if ((err != EEXIST && err != ENOTEMPTY && err != EISDIR) || n > 9999) {
      return std::unexpected(sync_error_from_io(FsError{err, "rename " + file.place}));
    }
    name = numbered_variant(copy, n);
  }
  const std::string now = join_rel(home_path, name);
  log_file_act(FileAct::KeptAsCopy, "last_look", file.place, now);
  (void)root;
  return now;
}

// Puts back every file below the aside folder's `rel`, then removes the
// folders that left empty.
std::expected<void, SyncError> restore_below(const SafeRoot& root, const std::string& rel, const CopyName& copy_name,
                                             std::vector<std::string>& copies, int depth) {
  if (depth > kMaxAsideDepth) return std::unexpected(SyncError::from_io("too deep: " + rel));
  auto fd = root.open_dir(rel);
  if (!fd) {
    if (gone(fd.error().code)) return {};
    return std::unexpected(sync_error_from_io(fd.error()));
  }
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return std::unexpected(sync_error_from_io(FsError{errno, "opendir " + rel}));
  fd->release();
  std::vector<std::pair<std::string, bool>> items;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) items.emplace_back(e->d_name, S_ISDIR(st.st_mode));
  }
  ::closedir(dir);
  for (const auto& [name, is_dir] : items) {
    const std::string below = rel + "/" + name;
    if (is_dir) {
      if (auto done = restore_below(root, below, copy_name, copies, depth + 1); !done) return done;
      continue;
    }
    // In the aside folder itself, a name that tells its place; deeper, a
    // long path kept as it stands (and what an earlier version left).
    AsideOrigin origin{below.substr(kAsideRel.size() + 1)};
    if (depth == 0) {
      if (auto told = aside_origin(name)) origin = std::move(*told);
    }
    const AsideFile file{origin.place, below, UniqueFd()};
    auto from = aside_at(root, file);
    if (!from) return std::unexpected(sync_error_from_io(from.error()));
    const Home home = home_by_path(root, origin);
    auto back = back_into(root, file, *from, home.fd, home.path, copy_name, home.elsewhere);
    if (!back) return std::unexpected(back.error());
    if (last_component(*back) != last_component(file.place)) copies.push_back(std::move(*back));
  }
  if (depth > 0) {
    auto parent = root.open_dir(parent_path(rel));
    if (parent) ::unlinkat(parent->get(), std::string(last_component(rel)).c_str(), AT_REMOVEDIR);
  }
  return {};
}

}  // namespace

AsideFolder::~AsideFolder() {
  if (fd_.get() < 0) return;
  fd_ = UniqueFd();
  // Fails, as it should, while anything is left in it.
  if (auto meta = root_.open_dir(kMetaDirName)) ::unlinkat(meta->get(), "aside", AT_REMOVEDIR);
}

FsResult<int> AsideFolder::fd() {
  if (fd_.get() >= 0) return fd_.get();
  auto opened = root_.open_dir(kAsideRel);
  if (!opened && gone(opened.error().code)) {
    if (auto made = root_.make_dirs(kAsideRel); !made) return std::unexpected(made.error());
    opened = root_.open_dir(kAsideRel);
  }
  if (!opened) return std::unexpected(opened.error());
  fd_ = std::move(*opened);
  return fd_.get();
}

std::string aside_name(std::string_view place, std::uint64_t dir_ino, std::uint64_t dir_stamp) {
  std::string out;
  out.reserve(place.size() + 8);
  for (const char c : place) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  if (dir_stamp != kUnknownStamp) out += "%i" + to_hex(dir_ino) + "." + to_hex(dir_stamp);
  return out;
}

std::optional<AsideOrigin> aside_origin(std::string_view name) {
  AsideOrigin out;
  if (const auto mark = name.rfind("%i"); mark != std::string_view::npos) {
    const std::string_view ids = name.substr(mark + 2);
    const auto dot = ids.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto parse = [](std::string_view hex, std::uint64_t& v) {
      const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
      return !hex.empty() && ec == std::errc() && end == hex.data() + hex.size();
    };
    if (!parse(ids.substr(0, dot), out.dir_ino) || !parse(ids.substr(dot + 1), out.dir_stamp)) return std::nullopt;
    name = name.substr(0, mark);
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out.place += name[i];
      continue;
    }
    const std::string_view code = name.substr(i + 1, 2);
    if (code == "25") {
      out.place += '%';
    } else if (code == "2F") {
      out.place += '/';
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  if (out.place.empty()) return std::nullopt;
  return out;
}

ItemStat as_seen(const LocalEntry& seen) {
  return ItemStat{.dir = false, .regular = true, .symlink = false, .size = seen.size, .mtime = seen.mtime,
                  .ino = seen.ino, .birth = seen.birth};
}

FsResult<AsideFile> move_aside(AsideFolder& folder, std::string_view place, const ItemStat& seen) {
  const SafeRoot& root = folder.root();
  auto aside_fd = folder.fd();
  if (!aside_fd) return std::unexpected(aside_fd.error());
  auto home = root.open_dir(parent_path(place));
  if (!home) return std::unexpected(home.error());
  // The folder's identity goes into the name where it lasts, so that a file
  // found aside after a stop finds the folder even renamed.
  std::uint64_t dir_ino = 0;
  std::uint64_t dir_stamp = kUnknownStamp;
  if (const std::uint64_t stamp = identity_stamp(home->get(), ""); stamp != kUnknownStamp) {
    struct stat st{};
    if (::fstat(home->get(), &st) == 0) {
      dir_ino = st.st_ino;
      dir_stamp = stamp;
    }
  }
  std::string name = aside_name(place, dir_ino, dir_stamp);
  AsideFile file{std::string(place), {}, std::move(*home)};
  if (name.size() > kMaxFlatName) {
    // Kept as the path stands below the aside folder, as no one name holds it.
    file.aside = kAsideRel + "/" + std::string(place);
    if (auto made = root.make_dirs(parent_path(file.aside)); !made) return std::unexpected(made.error());
    if (auto moved = root.move_if_as_seen(file.place, file.aside, seen); !moved) return std::unexpected(moved.error());
    return file;
  }
  file.aside = kAsideRel + "/" + name;
  const std::string leaf(last_component(place));
  if (const int err = still_as_seen_at(file.place_dir.get(), leaf.c_str(), seen); err != 0) {
    return std::unexpected(FsError{err, "rename " + file.place});
  }
  if (const int err = into_aside(file.place_dir.get(), leaf.c_str(), *aside_fd, name.c_str()); err != 0) {
    return std::unexpected(FsError{err, "rename " + file.place});
  }
  return file;
}

std::expected<bool, SyncError> holds_content(AsideFolder& folder, const AsideFile& file, const HexDigest& sha) {
  // Read afresh, and at once: no save reaches it by name here, so nothing
  // waits for its time to settle, and no digest from before it moved counts.
  auto from = aside_at(folder.root(), file, &folder);
  if (!from) return std::unexpected(sync_error_from_io(from.error()));
  UniqueFd fd(::openat(from->fd, from->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sync_error_from_io(FsError{errno, "open " + file.aside}));
  auto read = sha256_to_end(fd.get(), file.aside);
  if (!read) return std::unexpected(read.error());
  return HexDigest(*read) == sha;
}

std::expected<std::string, SyncError> put_back(AsideFolder& folder, const AsideFile& file, const CopyName& copy_name) {
  const SafeRoot& root = folder.root();
  auto from = aside_at(root, file, &folder);
  if (!from) return std::unexpected(sync_error_from_io(from.error()));
  if (file.place_dir.get() >= 0) {
    // Into the folder it left, wherever that is now.
    struct stat st{};
    if (::fstat(file.place_dir.get(), &st) == 0 && st.st_nlink > 0) {
      const std::string home = path_now(root, file.place_dir.get(), parent_path(file.place));
      return back_into(root, file, *from, file.place_dir.get(), home, copy_name);
    }
  }
  // The folder is gone (removed meanwhile): the nearest one of its path.
  const Home home = home_by_path(root, AsideOrigin{file.place});
  return back_into(root, file, *from, home.fd, home.path, copy_name, home.elsewhere);
}

FsStatus drop_aside(AsideFolder& folder, const AsideFile& file) {
  auto from = aside_at(folder.root(), file, &folder);
  if (!from) return std::unexpected(from.error());
  if (::unlinkat(from->fd, from->name.c_str(), 0) != 0) return std::unexpected(FsError{errno, "unlink " + file.aside});
  return {};
}

bool anything_aside(const SafeRoot& root) {
  auto there = root.stat(kAsideRel);
  return there && there->dir;
}

std::expected<std::vector<std::string>, SyncError> restore_aside(const SafeRoot& root, const CopyName& copy_name) {
  std::vector<std::string> copies;
  if (auto done = restore_below(root, kAsideRel, copy_name, copies, 0); !done) return std::unexpected(done.error());
  if (auto meta = root.open_dir(kMetaDirName)) ::unlinkat(meta->get(), "aside", AT_REMOVEDIR);
  return copies;
}

}  // namespace zelvane::sync
