/*
 * Resolves node ids to relative paths by climbing parent links until the memo answers, and deletes
 * whole branches through an index from parent to children. IndexedTree fills that index from the
 * tree at its first removal; from then on put, unlink and clear change both together, since a
 * stale entry would take a moved node away with its old parent. The last two functions work on
 * maps already keyed by path.
 */
#include "sync/pair/tree_paths.hpp"

#include <vector>

#include "sync/local/unicode.hpp"

namespace zelvane::sync {

std::optional<std::string> remote_path_of(std::string_view id, const RemoteTree& tree, PathMemo& memo, int depth) {
  const std::string key(id);
  if (const auto it = memo.find(key); it != memo.end()) return it->second;
  // A first climb round a cycle of parent links finds no memo entry, as entries are written after
  // the climb returns; this bound ends it.
  if (depth > kMaxRemoteDepth) return std::nullopt;
  const auto node = tree.find(key);
  if (node == tree.end() || !node->second.parent_id) return std::nullopt;
  const auto parent = remote_path_of(*node->second.parent_id, tree, memo, depth + 1);
  std::optional<std::string> path;
  if (parent) path = join_rel(*parent, nfc_name(node->second.name));
  // A failed climb is kept as well, so a later lookup of this id ends at the memo.
  memo[key] = path;
  return path;
}

void remove_subtree(RemoteTree& tree, std::string_view id) { IndexedTree(tree).remove_subtree(id); }

void IndexedTree::build() {
  children_.clear();
  children_.reserve(tree_.size());
  for (const auto& [id, node] : tree_) {
    if (node.parent_id) children_[*node.parent_id].emplace(id);
  }
  built_ = true;
}

void IndexedTree::unlink(const std::string& parent, const std::string& child) {
  const auto it = children_.find(parent);
  if (it == children_.end()) return;
  it->second.erase(child);
  if (it->second.empty()) children_.erase(it);
}

void IndexedTree::put(const RNode& node) {
  const auto it = tree_.find(node.id);
  if (it == tree_.end()) {
    tree_.emplace(node.id, node);
  } else {
    // The old parent must be read before the node is overwritten. Before the index exists there is
    // nothing to unlink, as build reads the tree as it then stands.
    if (built_ && it->second.parent_id && it->second.parent_id != node.parent_id) {
      unlink(*it->second.parent_id, std::string(it->first));
    }
    tree_.insert_or_assign(node.id, node);
  }
  if (built_ && node.parent_id) children_[*node.parent_id].insert(node.id);
}

void IndexedTree::remove_subtree(std::string_view id) {
  if (!built_) build();
  // Children are looked up when their parent is taken from the list, among
  // the nodes still in the tree: the same walk as a scan per id would make,
  // so parent cycles end the same way.
  std::vector<std::string> work{std::string(id)};
  while (!work.empty()) {
    const std::string current = std::move(work.back());
    work.pop_back();
    if (const auto it = tree_.find(current); it != tree_.end()) {
      if (it->second.parent_id) unlink(*it->second.parent_id, current);
      tree_.erase(it);
    }
    // The set is left in place: each child unlinks itself when its turn comes, and the last one
    // drops the set. With A and B as each other's parent, removing A unlinks it from B and queues
    // B; B then finds no children and the walk ends.
    if (const auto c = children_.find(current); c != children_.end()) {
      work.insert(work.end(), c->second.begin(), c->second.end());
    }
  }
}

// built_ keeps its value, since an empty index is the right one for an empty tree.
void IndexedTree::clear() {
  tree_.clear();
  children_.clear();
}

std::optional<std::string> remote_parent_id(std::string_view remote_id, const RemotePathMap& remote,
                                            std::string_view key) {
  const std::string_view parent = parent_path(key);
  if (parent.empty()) return std::string(remote_id);
  const auto it = remote.find(std::string(parent));
  if (it == remote.end() || !it->second->is_folder()) return std::nullopt;
  return it->second->id;
}

bool remote_subtree_changed(const BaseMap& base, std::string_view folder, const RemotePathMap& remote) {
  for (auto it = remote.lower_bound(std::string(folder)); it != remote.end() && it->first.starts_with(folder); ++it) {
    // The shared prefix also lets siblings through: for folder "a", "a.txt" is skipped here while
    // "a/x" is compared.
    if (it->first == folder || !is_same_or_under(it->first, folder)) continue;
    const auto b = base.find(it->first);
    if (b == base.end() || b->second.id != it->second->id) return true;
    if (!it->second->is_folder() && it->second->sha256 != b->second.sha) return true;
  }
  return false;
}

}  // namespace zelvane::sync
