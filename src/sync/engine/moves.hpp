#pragma once
// Carrying moves and renames over before paths are compared: remote moves
// (recognised by node id) are renamed locally; local moves (folders by their
// inode first and by their child names only then, files by size and
// content, their own inode first) are sent to the server.
//
// Threading: inside the round, on the blocking pool.

#include <expected>

#include "sync/engine/work.hpp"

namespace zelvane::sync {

inline constexpr std::size_t kMaxVanishedFolders = 50;
inline constexpr std::size_t kMaxAppearedFolders = 200;

void apply_remote_moves(RoundWork& w);
// A synced folder missing from the scan whose base keeps no inode (written
// before folders' inodes were kept) learns the inode of the new folder that
// now holds its files, unchanged, at the same places below it, as their
// inodes tell: that folder is it, moved. Runs before the held items are
// looked for, so such a folder is told from one renamed to a name sync
// cannot carry.
void learn_moved_folder_inodes(RoundWork& w);
// A fatal request failure or a failed hash ends the round.
std::expected<void, SyncError> send_local_moves(RoundWork& w);

}  // namespace zelvane::sync
