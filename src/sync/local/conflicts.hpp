#pragma once
// Conflict copies: when an item changed on both sides the local version
// moves aside under a name that carries a word for "conflict", this
// computer's name and the local date and time, and is never lost: a copy of
// the same name made in the same minute is kept beside it, numbered.
//
// Threading: runs inside the pair's round; device_name reads the environment
// and may run once per loop on any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "sync/local/content_proof.hpp"
#include "sync/local/paths.hpp"
#include "sync/local/safe_fs.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

// This computer's name: COMPUTERNAME, else HOSTNAME, else /etc/hostname,
// trimmed; the first source that exists decides, and an empty one gives
// "masaustu".
std::string device_name();

// The same with the sources given (for tests).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::string device_name_from(const EnvLookup& env, const std::filesystem::path& hostname_file);

// "stem (suffix device YYYY-MM-DD HH.MM).ext" in the system's time zone.
// The stem keeps at most 150 characters and is cut further, on a character
// boundary, so the whole name stays within 255 bytes.
std::string conflict_file_name(std::string_view name, std::string_view suffix, std::string_view device,
                               core::SysTime time);

// Moves the item at disk_path to "<disk_parent>/<copy_name>", or to its
// first free numbered variant; gives the copy's disk path.
std::expected<std::string, SyncError> move_aside_as_conflict(const SafeRoot& root, std::string_view disk_path,
                                                             std::string_view disk_parent,
                                                             std::string_view copy_name);

// Whether anything strictly inside the local folder is new or changed since
// its base, as is asked before the folder is replaced or removed: a file's
// size and time count only where they prove its content.
std::expected<bool, SyncError> local_subtree_changed(const SafeRoot& root, const BaseMap& base,
                                                     std::string_view folder, const LocalTree& tree,
                                                     HashCache& cache, const StatProof& proof);

}  // namespace zelvane::sync
