#include "sync/pair/identity.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace zelvane::sync {

namespace {

// FNV-1a over the bytes, then mixed, so that neighbouring handles spread.
class Mix {
 public:
  void add(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      h_ ^= p[i];
      h_ *= 0x100000001b3ULL;
    }
  }
  template <class T>
  void add(const T& v) noexcept {
    add(&v, sizeof v);
  }
  std::uint64_t done() const noexcept {
    std::uint64_t z = h_ + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z == kUnknownStamp ? 1 : z;  // 0 stays "unknown"
  }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

constexpr std::size_t kMaxHandle = 128;  // MAX_HANDLE_SZ

// statfs's f_type of the file systems that keep an item's inode number and
// file handle (with its generation) from its making to its removal, also
// across unmounts; tmpfs cannot be mounted again, so its life is the mount's.
constexpr unsigned long kLasting[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x2FC12FC1,  // zfs
    0xCA451A4E,  // bcachefs
    0x01021994,  // tmpfs
};

}  // namespace

bool identity_lasts(int fd, const char* name) noexcept {
  struct statfs fs{};
  const int got = fd == AT_FDCWD ? (name == nullptr ? -1 : ::statfs(name, &fs)) : ::fstatfs(fd, &fs);
  if (got != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  for (const unsigned long lasting : kLasting) {
    if (type == lasting) return true;
  }
  return false;
}

std::uint64_t identity_stamp_with_btime(int dir_fd, const char* name, std::int64_t btime_sec,
                                        std::uint32_t btime_nsec, bool have_btime, bool lasting) noexcept {
  if (!lasting) return kUnknownStamp;
  const bool self = name == nullptr || *name == '\0';
  const char* at = self ? "" : name;
  union {
    file_handle head;
    unsigned char room[sizeof(file_handle) + kMaxHandle];
  } handle{};
  handle.head.handle_bytes = kMaxHandle;
  int mount_id = 0;
  Mix mix;
  if (have_btime) {
    mix.add(btime_sec);
    mix.add(btime_nsec);
  }
  if (::name_to_handle_at(dir_fd, at, &handle.head, &mount_id, self ? AT_EMPTY_PATH : 0) == 0) {
    mix.add(handle.head.handle_type);
    mix.add(handle.room + sizeof(file_handle), handle.head.handle_bytes);
    return mix.done();
  }
  // No handles here: the inode's generation, where the file system keeps one.
  // A birth time alone repeats too often to tell anything.
  if (!have_btime) return kUnknownStamp;
  const int fd = self ? ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)
                      : ::openat(dir_fd, at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return kUnknownStamp;
  long generation = 0;  // the kernel writes a long
  const bool got = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
  ::close(fd);
  if (!got) return kUnknownStamp;
  // ext4 writes an int's worth; as before, such a value mixes as an int.
  if (generation == static_cast<int>(generation)) {
    mix.add(static_cast<int>(generation));
  } else {
    mix.add(generation);
  }
  return mix.done();
}

std::uint64_t identity_stamp(int dir_fd, const char* name) noexcept {
  const bool self = name == nullptr || *name == '\0';
  if (!identity_lasts(dir_fd, name)) return kUnknownStamp;
  struct statx sx{};
  const bool have = ::statx(dir_fd, self ? "" : name, (self ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW,
                            STATX_BTIME, &sx) == 0 &&
                    (sx.stx_mask & STATX_BTIME) != 0;
  return identity_stamp_with_btime(dir_fd, name, have ? sx.stx_btime.tv_sec : 0, have ? sx.stx_btime.tv_nsec : 0,
                                   have, true);
}

}  // namespace zelvane::sync
