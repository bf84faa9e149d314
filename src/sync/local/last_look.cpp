#include "sync/local/last_look.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/local/paths.hpp"

namespace zelvane::sync {

namespace {

const std::string kAsideRel = std::string(kMetaDirName) + "/aside";
constexpr int kMaxAsideDepth = 4096;

bool gone(int code) { return code == ENOENT || code == ENOTDIR; }

// The conflict copy beside the place: a fresh name, which nothing else makes,
// so the rename's look-then-move where the file system cannot refuse risks
// nothing.
std::expected<std::string, SyncError> keep_as_copy(const SafeRoot& root, const AsideFile& file,
                                                   const CopyName& copy_name, std::string_view folder) {
  const std::string copy = join_rel(folder, copy_name(last_component(file.place)));
  auto kept = root.rename_numbered(file.aside, copy);
  if (!kept) return std::unexpected(sync_error_from_io(kept.error()));
  prune_aside(root, file.aside);
  return std::move(*kept);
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
    const AsideFile file{below.substr(kAsideRel.size() + 1), below};
    auto back = put_back(root, file, copy_name);
    if (!back) return std::unexpected(back.error());
    if (*back != file.place) copies.push_back(std::move(*back));
  }
  prune_aside(root, rel + "/");
  return {};
}

}  // namespace

ItemStat as_seen(const LocalEntry& seen) {
  return ItemStat{.dir = false, .regular = true, .symlink = false, .size = seen.size, .mtime = seen.mtime,
                  .ino = seen.ino, .birth = seen.birth};
}

FsResult<AsideFile> move_aside(const SafeRoot& root, std::string_view place, const ItemStat& seen) {
  AsideFile file{std::string(place), kAsideRel + "/" + std::string(place)};
  if (auto made = root.make_dirs(parent_path(file.aside)); !made) return std::unexpected(made.error());
  if (auto moved = root.move_if_as_seen(file.place, file.aside, seen); !moved) {
    prune_aside(root, file.aside);
    return std::unexpected(moved.error());
  }
  return file;
}

std::expected<bool, SyncError> holds_content(const SafeRoot& root, const AsideFile& file, const HexDigest& sha) {
  // Read afresh, and at once: no save reaches it by name here, so nothing
  // waits for its time to settle, and no digest from before it moved counts.
  auto fd = root.open_read(file.aside);
  if (!fd) return std::unexpected(sync_error_from_io(fd.error()));
  auto read = sha256_to_end(fd->get(), file.aside);
  if (!read) return std::unexpected(read.error());
  return HexDigest(*read) == sha;
}

std::expected<std::string, SyncError> put_back(const SafeRoot& root, const AsideFile& file, const CopyName& copy_name) {
  auto back = root.rename_new_strict(file.aside, file.place);
  if (!back && gone(back.error().code)) {
    // Its folder went meanwhile: made again, so the file has somewhere to
    // be; where a file stands in the way, the file is kept in the root.
    if (const std::string parent(parent_path(file.place)); !parent.empty()) {
      if (!root.make_dirs(parent)) return keep_as_copy(root, file, copy_name, "");
      back = root.rename_new_strict(file.aside, file.place);
    }
  }
  if (back) {
    prune_aside(root, file.aside);
    return file.place;
  }
  const int code = back.error().code;
  if (code != EEXIST && code != ENOTEMPTY && code != EOPNOTSUPP) {
    return std::unexpected(sync_error_from_io(back.error()));
  }
  return keep_as_copy(root, file, copy_name, parent_path(file.place));
}

FsStatus drop_aside(const SafeRoot& root, const AsideFile& file) {
  auto removed = root.remove_file(file.aside);
  prune_aside(root, file.aside);
  return removed;
}

void prune_aside(const SafeRoot& root, std::string_view aside) {
  std::string_view folder = parent_path(aside);
  while (folder.size() >= kAsideRel.size()) {
    auto dir = root.open_dir(parent_path(folder));
    if (!dir) return;
    if (::unlinkat(dir->get(), std::string(last_component(folder)).c_str(), AT_REMOVEDIR) != 0) return;
    folder = parent_path(folder);
  }
}

bool anything_aside(const SafeRoot& root) {
  auto there = root.stat(kAsideRel);
  return there && there->dir;
}

std::expected<std::vector<std::string>, SyncError> restore_aside(const SafeRoot& root, const CopyName& copy_name) {
  std::vector<std::string> copies;
  if (auto done = restore_below(root, kAsideRel, copy_name, copies, 0); !done) return std::unexpected(done.error());
  return copies;
}

}  // namespace zelvane::sync
