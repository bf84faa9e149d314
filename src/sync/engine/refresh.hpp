#pragma once
// Bringing a pair's copy of the remote tree up to date: from the change feed
// when a cursor and a tree are known, else (and when the feed refuses the
// cursor, cannot be read, or brought a new folder) from a full snapshot.
//
// Threading: blocks on the network; runs inside the round on the blocking
// pool.

#include <expected>
#include <string>

#include "sync/pair/records.hpp"
#include "sync/pair/tree_paths.hpp"
#include "sync/remote/listings.hpp"

namespace zelvane::sync {

inline constexpr int kMaxChangePages = 1000;

// Applies one page in two passes (a node whose parent is not known yet is
// retried once after the rest of the page). Gives whether a folder new to
// the tree arrived.
bool apply_changes_page(RemoteTree& tree, const std::string& remote_id, const ChangesPage& page);
// The same on a tree whose index lives across pages.
bool apply_changes_page(IndexedTree& tree, const std::string& remote_id, const ChangesPage& page);

std::expected<void, SyncError> refresh_remote_tree(RoundContext& ctx);

}  // namespace zelvane::sync
