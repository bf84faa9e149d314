#pragma once
// From the remote tree (node id -> node) to pair-relative paths, and the
// remote-side tests of the round that work on those paths.
//
// Threading: pure functions on structures the round owns.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sync/local/paths.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::sync {

using RemoteTree = NodeMap;
// Node id -> its path, or nothing when it has none; seed it with the pair's
// remote id mapped to "".
using PathMemo = std::map<std::string, std::optional<std::string>>;

inline constexpr int kMaxRemoteDepth = 64;

// The node's NFC path below the pair root, or nothing (outside the root, a
// broken parent chain, or deeper than the memo can reach in 65 steps).
std::optional<std::string> remote_path_of(std::string_view id, const RemoteTree& tree, PathMemo& memo,
                                          int depth = 0);

// Removes the node and every node below it (also below an id not present).
// One pass over the tree; many removals go through IndexedTree.
void remove_subtree(RemoteTree& tree, std::string_view id);

// A tree with an index from parent id to its children's ids, kept in step
// with every change made through it, so a removal costs what it removes
// rather than a pass over the whole tree. The index is built on the first
// removal (a page of insertions alone never pays for it). Change the tree
// only through this object while it lives.
class IndexedTree {
 public:
  explicit IndexedTree(RemoteTree& tree) : tree_(tree) {}

  bool contains(std::string_view id) const { return tree_.contains(id); }
  // Inserts the node under its id or replaces the node there.
  void put(const RNode& node);
  // The same result as the free remove_subtree.
  void remove_subtree(std::string_view id);
  void clear();

 private:
  void build();
  void unlink(const std::string& parent, const std::string& child);

  RemoteTree& tree_;
  bool built_ = false;
  std::unordered_map<std::string, std::unordered_set<std::string>> children_;
};

// The folder holding the path: the pair root for a top-level path, else the
// folder node at the parent path, or nothing.
std::optional<std::string> remote_parent_id(std::string_view remote_id, const RemotePathMap& remote,
                                            std::string_view key);

// Whether anything strictly inside the remote folder is new or changed
// since its base.
bool remote_subtree_changed(const BaseMap& base, std::string_view folder, const RemotePathMap& remote);

}  // namespace zelvane::sync
