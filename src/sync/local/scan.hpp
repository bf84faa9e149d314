#pragma once
// The local side of a round: the scan of a pair's folder into a LocalTree,
// the turning of local failures into SyncError, and the file identity the
// round decides with (content hashes, change tests, new bases).
//
// Threading: scan_local_tree runs on a blocking-pool thread and touches no
// shared state; the rest runs inside the pair's round on what it owns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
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

struct LocalEntry {
  std::string disk_path;  // as the file system spells it, "/"-joined
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool dir = false;
  std::uint64_t ino = 0;

  bool operator==(const LocalEntry&) const = default;
};

// NFC relative path -> entry, in byte order.
using LocalTree = std::map<std::string, LocalEntry>;

// disk_path -> lower-case hex SHA-256, for one round.
using HashCache = std::map<std::string, std::string>;

// Every file and folder below the root that the rules admit. Links, names
// that are not UTF-8, FIFOs, sockets and devices are left out (reading one
// could block); ".zelvane-sync" in the root is left out. More than
// kMaxLocalEntries ends the scan with the error text "too-many".
core::Result<LocalTree> scan_local_tree(const std::filesystem::path& root, const std::vector<IgnoreRule>& rules);

// "too-many" becomes TooMany, anything else Io with the text.
SyncError sync_error_from_io(const core::Error& error);
SyncError sync_error_from_io(const FsError& error);

// The hash of a file below the root, read once per round through the cache.
std::expected<std::string, SyncError> file_sha256(const SafeRoot& root, std::string_view disk_path,
                                                  HashCache& cache);

// Size, time and inode as the base recorded them (an unknown inode matches).
inline bool same_stat(const LocalEntry& local, const Base& base) {
  return local.size == base.size && local.mtime == base.mtime && (base.ino == 0 || base.ino == local.ino);
}

// Whether the local item differs from its base; size and time equal to the
// base's count as unchanged without reading, otherwise the content decides.
std::expected<bool, SyncError> local_changed(const SafeRoot& root, const LocalEntry& local, const Base& base,
                                             HashCache& cache);

// Stores a file's new base from its present size and time; a file that has
// vanished leaves the base map alone.
void record_file_base(PairState& state, const SafeRoot& root, std::string_view key, std::string_view id,
                      std::string_view sha, std::string_view disk_path);

}  // namespace zelvane::sync
