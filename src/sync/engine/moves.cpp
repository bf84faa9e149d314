#include "sync/engine/moves.hpp"

#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "sync/engine/id_table.hpp"
#include "sync/engine/items.hpp"
#include "sync/pair/tree_paths.hpp"
#include "sync/remote/transfers.hpp"

namespace zelvane::sync {

void apply_remote_moves(RoundWork& w) {
  BaseMap& entries = w.ctx.state.entries;
  if (entries.empty()) return;
  std::vector<std::pair<std::string, std::string>> moves;
  {
    // Views into the bases, which stay put until the moves are listed; of two
    // bases with one id the later path counts.
    struct IdOf {
      std::string_view operator()(const BaseMap::value_type& e) const { return e.second.id; }
    };
    ItemIndex<BaseMap::value_type, IdOf> by_id(entries.size());
    for (const auto& e : entries) by_id.put(e);
    for (const auto& [q, node] : w.remote) {
      const auto* e = by_id.find(node->id);
      if (e != nullptr && e->first != q) moves.emplace_back(e->first, q);
    }
  }
  sort_by_depth(moves);
  for (const auto& [p, q] : moves) {
    if (w.local.contains(q) || w.shadowed.contains(p) || within_any(p, w.twins) || within_any(q, w.twins)) continue;
    const auto l = w.local.find(p);
    const auto b = entries.find(p);
    const auto r = w.remote.find(q);
    if (l == w.local.end() || b == entries.end() || r == w.remote.end()) continue;
    // A file is moved only as its base knows it; when its size, time or inode
    // moved, the content decides (a base recorded just after a download
    // keeps a time that never matches until the next round settles it).
    if (!l->second.dir && !same_stat(l->second, b->second)) {
      const auto changed = local_changed(w.root, p, l->second, b->second, w.hashes);
      if (!changed || *changed) continue;
    }
    if (!usable_remote_name(r->second->name)) continue;
    const std::string dest = join_rel(disk_parent(q, w.local), r->second->name);
    if (const std::string parent(parent_path(dest)); !parent.empty()) (void)w.root.make_dirs(parent);
    const std::string old_disk(l->second.disk_path(p));
    // Never onto an item that appeared since the scan.
    if (!w.root.rename_new(old_disk, dest)) continue;
    ++w.stats.moved;
    rekey_entries(entries, p, q);
    move_local_subtree(w.local, p, q, old_disk, dest);
  }
}

namespace {

std::set<std::string> child_names(const auto& map, const std::string& folder) {
  std::set<std::string> out;
  for (const auto& key : keys_under(map, folder)) {
    if (key != folder && parent_path(key) == folder) out.emplace(last_component(key));
  }
  return out;
}

}  // namespace

std::expected<void, SyncError> send_local_moves(RoundWork& w) {
  PairState& state = w.ctx.state;
  std::vector<std::pair<std::string, Base>> vanished;
  {
    OrderedLookup local(w.local);
    OrderedLookup remote(w.remote);
    for (const auto& [path, base] : state.entries) {
      if (!within_any(path, w.shadowed) && vanished_locally(path, base, local, remote)) vanished.emplace_back(path, base);
    }
  }
  std::vector<std::pair<std::string, LocalEntry>> appeared;
  {
    OrderedLookup bases(state.entries);
    OrderedLookup remote(w.remote);
    for (const auto& [path, entry] : w.local) {
      if (appeared_locally(path, bases, remote)) appeared.emplace_back(path, entry);
    }
  }
  std::size_t vanished_folders = 0, appeared_folders = 0;
  for (const auto& v : vanished) vanished_folders += v.second.dir ? 1 : 0;
  for (const auto& a : appeared) appeared_folders += a.second.dir ? 1 : 0;
  PathSet moved;

  const auto send = [&](const std::string& id, const std::string& p, const std::string& q,
                        const std::string& disk_name) -> std::expected<std::optional<std::string>, SyncError> {
    const auto parent_id = remote_parent_id(w.ctx.pair.remote_id, w.remote, q);
    if (!parent_id) return std::optional<std::string>();
    std::optional<std::string> new_parent, new_name;
    if (parent_path(p) != parent_path(q)) new_parent = *parent_id;
    if (last_component(p) != last_component(q)) new_name = disk_name;
    auto r = update_remote_node(w.ctx.session, id, new_parent, new_name);
    if (!r) {
      if (is_fatal(r.error(), false)) return std::unexpected(SyncError::from_tarsel(r.error()));
      return std::optional<std::string>();
    }
    return parent_id;
  };

  if (vanished_folders <= kMaxVanishedFolders && appeared_folders <= kMaxAppearedFolders) {
    for (const auto& [p, b] : vanished) {
      if (!b.dir || within_any(p, moved)) continue;
      const auto names = child_names(state.entries, p);
      if (names.empty()) continue;
      for (const auto& [q, l] : appeared) {
        if (!l.dir || moved.contains(q)) continue;
        if (child_names(w.local, q) != names) continue;
        const std::string disk_name(last_component(l.disk_path(q)));
        auto sent = send(b.id, p, q, disk_name);
        if (!sent) return std::unexpected(sent.error());
        if (!*sent) break;
        ++w.stats.moved;
        rekey_entries(state.entries, p, q);
        for (const auto& key : keys_under(w.remote, p)) {
          auto node = w.remote.extract(key);
          node.key() = q + key.substr(p.size());
          w.remote.insert_or_assign(node.key(), std::move(node.mapped()));
        }
        // The remote map points at this node of the tree.
        if (auto t = state.tree.find(b.id); t != state.tree.end()) {
          t->second.parent_id = **sent;
          t->second.name = disk_name;
        }
        moved.insert(q);
        moved.insert(p);
        break;
      }
    }
  }

  HashCache hashes;
  for (const auto& [p, b] : vanished) {
    if (b.dir || within_any(p, moved) || !state.entries.contains(p)) continue;
    for (const auto& [q, l] : appeared) {
      if (l.dir || l.size != b.size || moved.contains(q)) continue;
      auto hashed = file_hash(w.root, l.disk_path(q), hashes);
      if (!hashed) return std::unexpected(hashed.error());
      if (hashed->sha != b.sha) continue;
      const std::string disk_name(last_component(l.disk_path(q)));
      auto sent = send(b.id, p, q, disk_name);
      if (!sent) return std::unexpected(sent.error());
      if (!*sent) break;
      ++w.stats.moved;
      state.entries.erase(p);
      // The remote map points at this node of the tree.
      if (auto t = state.tree.find(b.id); t != state.tree.end()) {
        t->second.parent_id = **sent;
        t->second.name = disk_name;
      }
      if (auto r = w.remote.find(p); r != w.remote.end()) {
        const RNode* node = r->second;
        w.remote.erase(r);
        w.remote.insert_or_assign(q, node);
      }
      record_file_base(w.ctx.state, q, b.id, b.sha, hashed->seen);
      moved.insert(q);
      break;
    }
  }
  return {};
}

}  // namespace zelvane::sync
