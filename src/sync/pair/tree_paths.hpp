#pragma once
// From the remote tree (node id -> node) to pair-relative paths, and the
// remote-side tests of the round that work on those paths.
//
// Threading: pure functions on structures the round owns.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sync/local/paths.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::sync {

using RemoteTree = std::map<std::string, RNode>;
// Node id -> its path, or nothing when it has none; seed it with the pair's
// remote id mapped to "".
using PathMemo = std::map<std::string, std::optional<std::string>>;

inline constexpr int kMaxRemoteDepth = 64;

// The node's NFC path below the pair root, or nothing (outside the root, a
// broken parent chain, or deeper than the memo can reach in 65 steps).
std::optional<std::string> remote_path_of(std::string_view id, const RemoteTree& tree, PathMemo& memo,
                                          int depth = 0);

// Removes the node and every node below it (also below an id not present).
void remove_subtree(RemoteTree& tree, std::string_view id);

// The folder holding the path: the pair root for a top-level path, else the
// folder node at the parent path, or nothing.
std::optional<std::string> remote_parent_id(std::string_view remote_id, const RemotePathMap& remote,
                                            std::string_view key);

// Whether anything strictly inside the remote folder is new or changed
// since its base.
bool remote_subtree_changed(const BaseMap& base, std::string_view folder, const RemotePathMap& remote);

}  // namespace zelvane::sync
