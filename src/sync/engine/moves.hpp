#pragma once
// Carrying moves and renames over before paths are compared: remote moves
// (recognised by node id) are renamed locally; local moves are sent to the
// server as a plan (move_plan.hpp): for every base whose place changed, the
// one item that is it is found by one rule per kind of file system (the
// identity where it lasts, whatever the item holds now; else a file's
// content, as its size and time or its digest prove it, and a folder's),
// every find is checked (one node, one item; never an item of another
// identity), and what passed is sent in chains.
//
// Threading: inside the round, on the blocking pool.

#include <cstddef>
#include <expected>
#include <string_view>

#include "sync/engine/work.hpp"
#include "sync/remote/own_names.hpp"

namespace zelvane::sync {

// How many items the look into folders passed over for their names may
// stat in one round, all such folders together.
inline constexpr std::size_t kHeldLookBudget = 10000;

// A node the user moved too is carried onto its item wherever that went (the
// server's place stands), the item found and checked as the user's moves'
// are (move_plan.hpp); a node another device has set aside holds every move
// along its ring, and their paths, until that device is done. The moves it
// leaves uncarried are listed in RoundWork::uncarried_server_moves.
void apply_remote_moves(RoundWork& w);
// On a file system that does not keep inodes, the bases forget the ones an
// earlier version kept there.
void forget_passing_identities(RoundWork& w);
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
// only, and only this far (`budget` items, the base's files' own places
// first); the walk never does. Gives the folders it could not decide for
// lack of budget: they are to be held, never deleted on a guess.
PathSet learn_held_folder_inodes(RoundWork& w, const ForeignNames& foreign,
                                 std::size_t budget = kHeldLookBudget);
// Items that took another synced item's place go up in chains, sent whole
// or taken back; the places of a chain the server refused wait for the next
// round. A fatal request failure or a failed hash ends the round.
std::expected<void, SyncError> send_local_moves(RoundWork& w);

}  // namespace zelvane::sync
