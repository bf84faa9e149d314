#pragma once
// What tells one file or folder from another that the file system later
// gives the same inode number. A freed inode is handed out again at once on
// ext4 (a folder made right after another is removed most often gets its
// number), so the number alone never proves an item is the one seen before.
// The stamp mixes what changes when an inode is reused: the file handle the
// kernel gives for it (on ext4 it carries the inode's generation) and the
// birth time. 0 means it could not be known; an unknown stamp proves nothing.
//
// Only some file systems keep an item's inode and handle for the item's life,
// across unmounts: FUSE hands out its node ids per mount in lookup order (a
// remount after one removal shifts every number), overlayfs numbers and
// hands folders as its layers happen to give them, and network and FAT-like
// file systems make theirs up as they go. There the stamp is always unknown,
// and items are told apart by what they hold instead.
//
// Threading: plain system calls, safe on any thread.

#include <cstdint>

namespace zelvane::sync {

inline constexpr std::uint64_t kUnknownStamp = 0;

// Whether the file system holding the open `fd` (or the path `name` when
// `fd` is AT_FDCWD) keeps its inodes and file handles for as long as the
// items live, known by its type: ext2/3/4, xfs, btrfs, f2fs, zfs, bcachefs,
// and tmpfs for its life. Any other type does not, until shown.
bool identity_lasts(int fd, const char* name = nullptr) noexcept;

// The stamp of the item `name` in the folder `dir_fd` (links not followed),
// or of the open `dir_fd` itself when `name` is empty.
std::uint64_t identity_stamp(int dir_fd, const char* name) noexcept;

// The same for an open item, with the birth time the caller read already
// (statx's btime; 0 and 0 when the file system gave none), on a file system
// the caller found lasting (identity_lasts of `dir_fd`); unknown when not.
std::uint64_t identity_stamp_with_btime(int dir_fd, const char* name, std::int64_t btime_sec,
                                        std::uint32_t btime_nsec, bool have_btime, bool lasting) noexcept;

}  // namespace zelvane::sync
