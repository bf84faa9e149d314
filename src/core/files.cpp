#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace zelvane::core {

namespace fs = std::filesystem;

int FileOps::create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec ? ec.value() : 0;
}

int FileOps::open_truncate(const fs::path& path, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd < 0 ? errno : 0;
}

int FileOps::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int FileOps::fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int FileOps::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int FileOps::exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

int FileOps::copy_file(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return errno;
  // The target may be a link; only what it finally opens as counts. A FIFO,
  // a device (a link to /dev/zero) or an oversized file is not copied: the
  // copy would block, or fill the disk while the caller holds its lock.
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileBytes) {
    ::close(in);
    return S_ISREG(st.st_mode) ? EFBIG : EINVAL;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  std::size_t copied = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    // A file that grows while it is copied is held to the same bound.
    copied += static_cast<std::size_t>(n);
    if (copied > kMaxSettingsFileBytes) {
      err = EFBIG;
      break;
    }
    if ((err = write_all(out, std::string_view(buf, static_cast<std::size_t>(n))))) break;
  }
  if (!err) err = fsync(out);
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  return err;
}

int FileOps::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

fs::path backup_path(const fs::path& path) { return fs::path(path.native() + ".bak"); }
fs::path temp_path(const fs::path& path) { return fs::path(path.native() + ".tmp"); }

Status write_atomic(const fs::path& target, std::string_view bytes, bool backup, FileOps& ops) {
  return write_atomic_pieces(target, [bytes](const PieceWriter& put) { put(bytes); }, backup, ops);
}

Status write_atomic_pieces(const fs::path& target, const std::function<void(const PieceWriter&)>& produce, bool backup,
                           FileOps& ops) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (int err = ops.create_directories(parent)) return std::unexpected(Error::from_errno(err, parent.native()));
  }
  const fs::path tmp = temp_path(target);
  int fd = -1;
  if (int err = ops.open_truncate(tmp, fd)) return std::unexpected(Error::from_errno(err, tmp.native()));
  int write_err = 0;
  const PieceWriter put = [&](std::string_view piece) {
    if (write_err == 0) write_err = ops.write_all(fd, piece);
    return write_err == 0;
  };
  try {
    produce(put);
  } catch (...) {
    ops.close(fd);
    throw;
  }
  if (write_err != 0) {
    ops.close(fd);
    return std::unexpected(Error::from_errno(write_err, tmp.native()));
  }
  if (int err = ops.fsync(fd)) {
    ops.close(fd);
    return std::unexpected(Error::from_errno(err, tmp.native()));
  }
  if (int err = ops.close(fd)) return std::unexpected(Error::from_errno(err, tmp.native()));
  // The backup is taken only once the new content is safely on disk, and a
  // failed backup never stops the write. It is copied beside the backup and
  // renamed over it, so that a kill mid-copy never leaves a torn backup.
  if (backup && ops.exists(target) == 0) {
    const fs::path bak = backup_path(target);
    const fs::path bak_tmp = temp_path(bak);
    if (ops.copy_file(target, bak_tmp) == 0)
      (void)ops.rename(bak_tmp, bak);
    else
      (void)::unlink(bak_tmp.c_str());
  }
  if (int err = ops.rename(tmp, target)) return std::unexpected(Error::from_errno(err, target.native()));
  return {};
}

Result<bool> write_file_if_changed(const fs::path& target, std::string_view bytes, bool backup, FileOps& ops) {
  // Anything but a regular file of exactly these bytes (missing, a link to a
  // device, larger, unreadable) is replaced as before.
  if (auto current = read_regular_file(target, bytes.size()); current && *current == bytes) return false;
  if (auto st = write_atomic(target, bytes, backup, ops); !st) return std::unexpected(st.error());
  return true;
}

Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno, path.native()));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error::from_errno(EISDIR, path.native()));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err, path.native()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(Error::from_errno(errno, path.native()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno(errno, path.native()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::from_errno(EISDIR, path.native()));
  if (!S_ISREG(st.st_mode)) return fail(path.native() + ": not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return fail(path.native() + ": larger than " + std::to_string(max_bytes) + " bytes");
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the bound is enough to know the file is too large.
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno, path.native()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return fail(path.native() + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

}  // namespace zelvane::core
