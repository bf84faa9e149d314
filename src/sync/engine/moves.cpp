#include "sync/engine/moves.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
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

// Inode -> the scan's folder, or file, of that inode. The scan is not
// changed while moves are looked for.
std::unordered_map<std::uint64_t, const LocalTree::value_type*> inodes_of(const LocalTree& local, bool dirs) {
  std::unordered_map<std::uint64_t, const LocalTree::value_type*> out;
  for (const auto& item : local) {
    if (item.second.dir == dirs && item.second.ino != 0) out.emplace(item.second.ino, &item);
  }
  return out;
}

// The keys directly inside a folder of an ordered path map, with their values.
template <class Map, class F>
void for_each_child(const Map& map, const std::string& folder, F&& f) {
  const std::string below = folder + "/";
  for (auto it = map.lower_bound(below); it != map.end() && it->first.starts_with(below); ++it) {
    if (it->first.find('/', below.size()) == std::string::npos) f(it->first, it->second);
  }
}

// A file of the scan that is the base's file as it was: a new file may be
// given a deleted one's inode. A file that cannot be read counts as another.
bool unchanged_file(RoundWork& w, const LocalTree::value_type& local, const Base& base) {
  if (local.second.dir || local.second.size != base.size) return false;
  const auto changed = local_changed(w.root, local.first, local.second, base, w.hashes);
  return changed && !*changed;
}

// A folder made after another was deleted may be given its inode (and its
// files those of the deleted files): the folder found by the inode is taken
// for the vanished one only while it holds something the vanished one held,
// by name or as an unchanged file (or the vanished one held nothing the scan
// could see).
bool still_holds(RoundWork& w, const std::string& p, const std::string& q) {
  std::set<std::string_view> names;
  std::unordered_map<std::uint64_t, const Base*> files;
  for_each_child(w.ctx.state.entries, p, [&](const std::string& key, const Base& b) {
    if (within_any(key, w.shadowed)) return;
    names.insert(last_component(key));
    if (!b.dir && b.ino != 0) files.emplace(b.ino, &b);
  });
  if (names.empty()) return true;
  bool held = false;
  for_each_child(w.local, q, [&](const std::string& key, const LocalEntry& l) {
    if (held || names.contains(last_component(key))) {
      held = true;
      return;
    }
    const auto f = l.dir ? files.end() : files.find(l.ino);
    held = f != files.end() && unchanged_file(w, *w.local.find(key), *f->second);
  });
  return held;
}

}  // namespace

void learn_moved_folder_inodes(RoundWork& w) {
  BaseMap& entries = w.ctx.state.entries;
  const LocalTree& local = w.local;
  std::vector<std::string> unknown;
  {
    OrderedLookup scanned(local);
    for (const auto& [key, base] : entries) {
      if (base.dir && base.ino == 0 && !scanned.contains(key)) unknown.push_back(key);
    }
  }
  if (unknown.empty()) return;
  const auto files = inodes_of(local, false);
  std::set<std::string_view> given;  // one new folder is one old folder
  for (const auto& p : unknown) {
    // Each file the base knew by its inode, unchanged since (a new file may
    // be given a deleted one's inode), votes for the folder that holds it at
    // the same place below it now.
    std::map<std::string_view, std::size_t> votes;
    const std::string below = p + "/";
    for (auto it = entries.lower_bound(below); it != entries.end() && it->first.starts_with(below); ++it) {
      if (it->second.dir || it->second.ino == 0) continue;
      const auto at = files.find(it->second.ino);
      if (at == files.end() || !unchanged_file(w, *at->second, it->second)) continue;
      const std::string_view rest = std::string_view(it->first).substr(p.size());  // "/…"
      const std::string_view k = at->second->first;
      if (k.size() > rest.size() && k.ends_with(rest)) ++votes[k.substr(0, k.size() - rest.size())];
    }
    std::string_view best;
    std::size_t most = 0;
    for (const auto& [q, n] : votes) {
      if (n <= most || given.contains(q)) continue;
      const std::string key(q);
      const auto l = local.find(key);
      if (l == local.end() || !l->second.dir || entries.contains(key) || w.remote.contains(key)) continue;
      best = q;
      most = n;
    }
    if (most == 0) continue;
    given.insert(best);
    entries.find(p)->second.ino = local.find(std::string(best))->second.ino;
  }
}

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

  // Carries a folder's move over: the server's node, the bases, the remote
  // map and the held paths below it follow. False when it was not sent.
  const auto carry_folder = [&](const std::string& p, const Base& b, const std::string& q,
                                const LocalEntry& l) -> std::expected<bool, SyncError> {
    const std::string disk_name(last_component(l.disk_path(q)));
    auto sent = send(b.id, p, q, disk_name);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return false;
    ++w.stats.moved;
    rekey_entries(state.entries, p, q);
    for (const auto& key : keys_under(w.remote, p)) {
      auto node = w.remote.extract(key);
      node.key() = q + key.substr(p.size());
      w.remote.insert_or_assign(node.key(), std::move(node.mapped()));
    }
    // A held item inside went along with its folder, and stays held there.
    const std::string below = p + "/";
    const auto first = w.shadowed.lower_bound(below);
    auto last = first;
    while (last != w.shadowed.end() && last->starts_with(below)) ++last;
    std::vector<std::string> held(first, last);
    w.shadowed.erase(first, last);
    for (const auto& key : held) w.shadowed.insert(q + key.substr(p.size()));
    // The remote map points at this node of the tree.
    if (auto t = state.tree.find(b.id); t != state.tree.end()) {
      t->second.parent_id = **sent;
      t->second.name = disk_name;
    }
    moved.insert(q);
    moved.insert(p);
    return true;
  };
  // Still new here: a folder moved before may have brought a base to it.
  const auto still_new = [&](const std::string& q) {
    return !moved.contains(q) && !state.entries.contains(q) && !w.remote.contains(q);
  };

  // A folder keeps its inode wherever the user moves it: found that way, it
  // is never mistaken for a copy of it, nor for another folder of the same
  // child names moved in the same round. Names decide only for the folders
  // whose inode tells nothing. No names are compared here, so the bounds on
  // the folders' numbers are not needed.
  PathSet placed, claimed;  // vanished folders found by inode; where they are
  std::vector<std::pair<std::size_t, std::size_t>> found;  // indices into vanished, appeared
  if (vanished_folders > 0) {
    std::unordered_map<std::string_view, std::size_t> appeared_at;
    for (std::size_t i = 0; i < appeared.size(); ++i) {
      if (appeared[i].second.dir) appeared_at.emplace(appeared[i].first, i);
    }
    const auto folders = inodes_of(w.local, true);
    for (std::size_t i = 0; i < vanished.size(); ++i) {
      const auto& [p, b] = vanished[i];
      if (!b.dir || b.ino == 0) continue;
      const auto at = folders.find(b.ino);
      if (at == folders.end()) continue;
      const std::string& q = at->second->first;
      if (!still_holds(w, p, q)) continue;
      placed.insert(p);
      if (const auto a = appeared_at.find(q); a != appeared_at.end()) {
        claimed.insert(q);
        found.emplace_back(i, a->second);
      }
    }
  }
  for (const auto& [vi, ai] : found) {
    const auto& [p, b] = vanished[vi];
    const auto& [q, l] = appeared[ai];
    if (within_any(p, moved) || !still_new(q)) continue;
    if (auto carried = carry_folder(p, b, q, l); !carried) return std::unexpected(carried.error());
  }

  if (vanished_folders <= kMaxVanishedFolders && appeared_folders <= kMaxAppearedFolders) {
    for (const auto& [p, b] : vanished) {
      if (!b.dir || within_any(p, moved) || placed.contains(p)) continue;
      const auto names = child_names(state.entries, p);
      if (names.empty()) continue;
      for (const auto& [q, l] : appeared) {
        if (!l.dir || claimed.contains(q) || !still_new(q)) continue;
        if (child_names(w.local, q) != names) continue;
        auto carried = carry_folder(p, b, q, l);
        if (!carried) return std::unexpected(carried.error());
        break;
      }
    }
  }

  HashCache hashes;
  // Of two files of its content (a copy made beside it), the one that has
  // its inode is the file: it is tried first.
  std::unordered_map<std::uint64_t, std::size_t> appeared_file;  // by inode
  for (std::size_t i = 0; i < appeared.size(); ++i) {
    if (!appeared[i].second.dir && appeared[i].second.ino != 0) appeared_file.emplace(appeared[i].second.ino, i);
  }
  // Whether the pairing of the vanished file is settled: carried over, or
  // matched but not sent.
  const auto pair_file = [&](const std::string& p, const Base& b, const std::string& q,
                             const LocalEntry& l) -> std::expected<bool, SyncError> {
    if (l.dir || l.size != b.size || moved.contains(q)) return false;
    auto hashed = file_hash(w.root, l.disk_path(q), hashes);
    if (!hashed) return std::unexpected(hashed.error());
    if (hashed->sha != b.sha) return false;
    const std::string disk_name(last_component(l.disk_path(q)));
    auto sent = send(b.id, p, q, disk_name);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return true;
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
    return true;
  };
  for (const auto& [p, b] : vanished) {
    if (b.dir || within_any(p, moved) || !state.entries.contains(p)) continue;
    const auto own = b.ino != 0 ? appeared_file.find(b.ino) : appeared_file.end();
    const std::size_t first = own != appeared_file.end() ? own->second : appeared.size();
    bool settled = false;
    if (first < appeared.size()) {
      auto r = pair_file(p, b, appeared[first].first, appeared[first].second);
      if (!r) return std::unexpected(r.error());
      settled = *r;
    }
    for (std::size_t i = 0; i < appeared.size() && !settled; ++i) {
      if (i == first) continue;
      auto r = pair_file(p, b, appeared[i].first, appeared[i].second);
      if (!r) return std::unexpected(r.error());
      settled = *r;
    }
  }
  return {};
}

}  // namespace zelvane::sync
