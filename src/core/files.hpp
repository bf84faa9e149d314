#pragma once
// Whole-file writes that a reader sees either before or after, never half
// done, and the small seam through which tests inject I/O failures (tests run
// as root, so permission bits cannot make a write fail).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelvane::core {

// The system calls write_atomic needs. Each returns 0 or an errno value.
// Threading: stateless; the real implementation may be shared by any thread.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int create_directories(const std::filesystem::path& dir);
  // Opens for writing, creating or truncating (0666 before umask); fd out.
  virtual int open_truncate(const std::filesystem::path& path, int& fd);
  virtual int write_all(int fd, std::string_view bytes);
  virtual int fsync(int fd);
  virtual int close(int fd);
  // Status query following symbolic links; 0 when the path exists.
  virtual int exists(const std::filesystem::path& path);
  // Copies and flushes the copy to the device. Only a regular file of at
  // most kMaxSettingsFileBytes is copied (the backup is of settings.json).
  virtual int copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
};

// The process-wide real implementation.
FileOps& real_file_ops();

// The path's whole text followed by ".bak" (never replaces an extension).
std::filesystem::path backup_path(const std::filesystem::path& path);
// The path's whole text followed by ".tmp".
std::filesystem::path temp_path(const std::filesystem::path& path);

// Writes through "<target>.tmp", fsyncs, optionally copies the old target to
// "<target>.bak", then renames into place. On failure the target is left as
// it was. Two writes of one target must not overlap: callers serialise them.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, bool backup,
                    FileOps& ops = real_file_ops());

// Writes the next piece of a file made while it is written; false once a
// write failed (later pieces are then dropped).
using PieceWriter = std::function<bool(std::string_view piece)>;

// write_atomic with the bytes made as they are written: `produce` hands each
// piece, in order, to the writer it is given, so a large file is never held
// whole in memory. The same steps and guarantees as write_atomic; a failed
// piece fails the write and leaves the target as it was.
Status write_atomic_pieces(const std::filesystem::path& target, const std::function<void(const PieceWriter&)>& produce,
                           bool backup, FileOps& ops = real_file_ops());

// write_atomic, unless the target already holds exactly these bytes: then
// nothing is written and the file keeps its inode and times. A command that a
// page may call in a loop with the same value thus costs one bounded read
// (at most bytes.size() + 1 bytes) rather than a write, an fsync and a
// rename. Gives true when it wrote.
Result<bool> write_file_if_changed(const std::filesystem::path& target, std::string_view bytes, bool backup,
                                   FileOps& ops = real_file_ops());

// Reads a whole regular file.
Result<std::string> read_file(const std::filesystem::path& path);

// Bounds for the small files the program reads back: its settings, the
// managed configuration, the event cursor, the brand cache.
inline constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSmallFileBytes = 1024 * 1024;

// Reads a file that must be a regular file of at most max_bytes. It is
// opened without blocking and checked before it is read, so a FIFO or a
// device in its place (a link to /dev/zero, say) fails at once instead of
// stalling the caller or running memory up; reading stops one byte past the
// bound, so a file that yields more than its stated size (as files under
// /proc do, or one that grows meanwhile) is refused as well.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace zelvane::core
