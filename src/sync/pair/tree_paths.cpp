#include "sync/pair/tree_paths.hpp"

#include <vector>

#include "sync/local/unicode.hpp"

namespace zelvane::sync {

std::optional<std::string> remote_path_of(std::string_view id, const RemoteTree& tree, PathMemo& memo, int depth) {
  const std::string key(id);
  if (const auto it = memo.find(key); it != memo.end()) return it->second;
  if (depth > kMaxRemoteDepth) return std::nullopt;
  const auto node = tree.find(key);
  if (node == tree.end() || !node->second.parent_id) return std::nullopt;
  const auto parent = remote_path_of(*node->second.parent_id, tree, memo, depth + 1);
  std::optional<std::string> path;
  if (parent) path = join_rel(*parent, nfc_name(node->second.name));
  memo[key] = path;
  return path;
}

void remove_subtree(RemoteTree& tree, std::string_view id) {
  std::vector<std::string> work{std::string(id)};
  while (!work.empty()) {
    const std::string current = std::move(work.back());
    work.pop_back();
    tree.erase(current);
    for (const auto& [child_id, node] : tree) {
      if (node.parent_id == current) work.push_back(child_id);
    }
  }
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
    if (it->first == folder || !is_same_or_under(it->first, folder)) continue;
    const auto b = base.find(it->first);
    if (b == base.end() || b->second.id != it->second->id) return true;
    if (!it->second->is_folder() && it->second->sha256 != b->second.sha) return true;
  }
  return false;
}

}  // namespace zelvane::sync
