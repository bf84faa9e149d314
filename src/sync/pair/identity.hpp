#pragma once
// What tells one file or folder from another that the file system later
// gives the same inode number. A freed inode is handed out again at once on
// ext4 (a folder made right after another is removed most often gets its
// number), so the number alone never proves an item is the one seen before.
// The stamp mixes what changes when an inode is reused: the file handle the
// kernel gives for it (on ext4 it carries the inode's generation) and the
// birth time. 0 means it could not be known; an unknown stamp proves nothing.
//
// Threading: plain system calls, safe on any thread.

#include <cstdint>

namespace zelvane::sync {

inline constexpr std::uint64_t kUnknownStamp = 0;

// The stamp of the item `name` in the folder `dir_fd` (links not followed),
// or of the open `dir_fd` itself when `name` is empty.
std::uint64_t identity_stamp(int dir_fd, const char* name) noexcept;

// The same for an open item, with the birth time the caller read already
// (statx's btime; 0 and 0 when the file system gave none).
std::uint64_t identity_stamp_with_btime(int dir_fd, const char* name, std::int64_t btime_sec,
                                        std::uint32_t btime_nsec, bool have_btime) noexcept;

}  // namespace zelvane::sync
