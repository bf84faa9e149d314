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
// A synced folder whose base keeps no inode, with another folder at its
// place now and a folder the walk passed over for its name beside it: when
// that folder holds files of the base by inode (and size), it is the synced
// folder renamed, and the base learns its inode, so the folder is held and
// the one at its place is not taken for it. The look goes into such folders
// only, and only this far; the walk never does.
void learn_held_folder_inodes(RoundWork& w, const ForeignNames& foreign);
// A fatal request failure or a failed hash ends the round.
std::expected<void, SyncError> send_local_moves(RoundWork& w);

}  // namespace zelvane::sync
