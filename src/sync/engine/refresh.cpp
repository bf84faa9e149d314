#include "sync/engine/refresh.hpp"

#include <vector>

namespace zelvane::sync {

namespace {

// Gives false when the change has to wait for the second pass.
bool apply_change(IndexedTree& tree, const std::string& remote_id, const Change& change, bool second_pass,
                  bool& new_folder) {
  if (!change.node) {
    tree.remove_subtree(change.node_id);
    return true;
  }
  const RNode& node = *change.node;
  if (node.id == remote_id) {
    if (node.trashed_at) {
      tree.clear();
    } else {
      tree.put(node);
    }
    return true;
  }
  if (node.trashed_at) {
    tree.remove_subtree(node.id);
    return true;
  }
  if (node.parent_id && tree.contains(*node.parent_id)) {
    if (node.is_folder() && !tree.contains(node.id)) new_folder = true;
    tree.put(node);
    return true;
  }
  if (!second_pass) return false;
  // Its parent is outside the pair's folder: it has left it.
  tree.remove_subtree(node.id);
  return true;
}

}  // namespace

bool apply_changes_page(RemoteTree& tree, const std::string& remote_id, const ChangesPage& page) {
  IndexedTree indexed(tree);
  return apply_changes_page(indexed, remote_id, page);
}

bool apply_changes_page(IndexedTree& tree, const std::string& remote_id, const ChangesPage& page) {
  bool new_folder = false;
  std::vector<const Change*> deferred;
  for (const auto& change : page.items) {
    if (!apply_change(tree, remote_id, change, false, new_folder)) deferred.push_back(&change);
  }
  for (const Change* change : deferred) apply_change(tree, remote_id, *change, true, new_folder);
  return new_folder;
}

std::expected<void, SyncError> refresh_remote_tree(RoundContext& ctx) {
  PairState& state = ctx.state;
  if (state.cursor.empty() || state.tree.empty()) return fetch_snapshot(ctx);
  bool new_folder = false;
  // One index for the whole feed: a page of deletions would otherwise scan
  // the tree once per removed node.
  IndexedTree tree(state.tree);
  for (int pages = 0; pages < kMaxChangePages; ++pages) {
    auto page = fetch_changes(ctx.session, state.cursor, ctx.pair.vaulto);
    if (!page) {
      const auto& e = page.error();
      if ((e.kind == net::TarselError::Kind::Http && e.status == 422) || e.kind == net::TarselError::Kind::Invalid) {
        return fetch_snapshot(ctx);
      }
      return std::unexpected(SyncError::from_tarsel(e));
    }
    if (apply_changes_page(tree, ctx.pair.remote_id, *page)) new_folder = true;
    state.cursor = page->cursor;
    if (!page->more) break;
  }
  // A folder that came in from elsewhere brings content the feed does not list.
  if (new_folder) return fetch_snapshot(ctx);
  return {};
}

}  // namespace zelvane::sync
