#include "sync/engine/moves.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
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

namespace {

// How many items the look into folders passed over for their names may
// stat in one round, all such folders together.
constexpr std::size_t kHeldLookBudget = 10000;

// The inode of a folder in `disk_folder` whose name is not UTF-8 and that
// holds, at any depth, a file of one of the inodes with its size.
std::optional<std::uint64_t> foreign_folder_holding(const SafeRoot& root, const std::string& disk_folder,
                                                    const std::unordered_map<std::uint64_t, std::uint64_t>& files,
                                                    std::size_t& budget) {
  const auto holds = [&](UniqueFd top) {
    std::vector<UniqueFd> stack;
    stack.push_back(std::move(top));
    while (!stack.empty() && budget > 0) {
      UniqueFd fd = std::move(stack.back());
      stack.pop_back();
      DIR* dir = ::fdopendir(fd.get());
      if (dir == nullptr) continue;
      fd.release();
      bool found = false;
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (budget == 0) break;
        --budget;
        struct stat st{};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
          const auto f = files.find(static_cast<std::uint64_t>(st.st_ino));
          if (f != files.end() && f->second == static_cast<std::uint64_t>(st.st_size)) {
            found = true;
            break;
          }
        } else if (S_ISDIR(st.st_mode)) {
          const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) stack.emplace_back(sub);
        }
      }
      ::closedir(dir);
      if (found) return true;
    }
    return false;
  };
  auto fd = root.open_dir(disk_folder);
  if (!fd) return std::nullopt;
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return std::nullopt;
  fd->release();
  std::optional<std::uint64_t> out;
  while (const dirent* e = ::readdir(dir)) {
    if (core::is_valid_utf8(e->d_name) || budget == 0) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    if (holds(UniqueFd(sub))) {
      out = static_cast<std::uint64_t>(st.st_ino);
      break;
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

void learn_held_folder_inodes(RoundWork& w, const ForeignNames& foreign) {
  if (foreign.by_folder.empty()) return;
  BaseMap& entries = w.ctx.state.entries;
  std::size_t budget = kHeldLookBudget;
  for (auto& [key, base] : entries) {
    if (!base.dir || base.ino != 0 || budget == 0) continue;
    const auto l = w.local.find(key);
    if (l == w.local.end() || !l->second.dir) continue;
    const auto beside = foreign.by_folder.find(std::string(parent_path(key)));
    if (beside == foreign.by_folder.end() ||
        std::none_of(beside->second.begin(), beside->second.end(), [](const ForeignItem& i) { return i.dir; })) {
      continue;
    }
    // The folder here that still holds one of its files is the synced one.
    std::unordered_map<std::uint64_t, std::uint64_t> files;  // inode -> size
    bool here = false;
    const std::string below = key + "/";
    for (auto it = entries.lower_bound(below); it != entries.end() && it->first.starts_with(below); ++it) {
      if (it->second.dir || it->second.ino == 0) continue;
      const auto at = w.local.find(it->first);
      if (at != w.local.end() && at->second.ino == it->second.ino) {
        here = true;
        break;
      }
      files.emplace(it->second.ino, it->second.size);
    }
    if (here || files.empty()) continue;
    if (const auto ino = foreign_folder_holding(w.root, disk_parent(key, w.local), files, budget)) base.ino = *ino;
  }
}

std::expected<void, SyncError> send_local_moves(RoundWork& w) {
  PairState& state = w.ctx.state;
  std::vector<std::pair<std::string, Base>> vanished;
  // Synced folders with another folder at their place now (the user renamed
  // one away and made a new one there): the one renamed away keeps the node,
  // found only by its inode.
  std::vector<std::pair<std::string, Base>> replaced;
  {
    OrderedLookup local(w.local);
    OrderedLookup remote(w.remote);
    for (const auto& [path, base] : state.entries) {
      if (within_any(path, w.shadowed)) continue;
      if (vanished_locally(path, base, local, remote)) {
        vanished.emplace_back(path, base);
        continue;
      }
      if (!base.dir || base.ino == 0) continue;
      const auto l = local.find(path);
      if (l == w.local.end() || l->second.ino == base.ino) continue;
      const auto r = remote.find(path);
      if (r != w.remote.end() && r->second->id == base.id) replaced.emplace_back(path, base);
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
  // The folder moves carried so far, in order: an item that was in one
  // is at its new place below it now, and may have moved on from there.
  std::vector<std::pair<std::string, std::string>> carried;
  const auto now_at = [&](const std::string& p) {
    std::string at = p;
    for (const auto& [from, to] : carried) {
      if (is_same_or_under(at, from)) at = to + at.substr(from.size());
    }
    return at;
  };

  // The server's folder for the key's parent; a folder new here that the
  // key was moved into is made there first (and those above it), as
  // reconciliation would make it, so that the move can be sent.
  std::function<std::expected<std::optional<std::string>, SyncError>(std::string_view)> remote_parent_made =
      [&](std::string_view q) -> std::expected<std::optional<std::string>, SyncError> {
    if (auto id = remote_parent_id(w.ctx.pair.remote_id, w.remote, q)) return id;
    const std::string parent(parent_path(q));
    const auto l = w.local.find(parent);
    if (parent.empty() || l == w.local.end() || !l->second.dir || state.entries.contains(parent) ||
        w.remote.contains(parent)) {
      return std::optional<std::string>();
    }
    auto above = remote_parent_made(parent);
    if (!above || !*above) return above;
    if (auto made = upload_new_item(w, parent, l->second); !made) {
      if (is_fatal(made.error(), false)) return std::unexpected(made.error());
      return std::optional<std::string>();
    }
    return remote_parent_id(w.ctx.pair.remote_id, w.remote, q);
  };

  const auto send = [&](const std::string& id, const std::string& p, const std::string& q,
                        const std::string& disk_name) -> std::expected<std::optional<std::string>, SyncError> {
    auto made = remote_parent_made(q);
    if (!made) return std::unexpected(made.error());
    const auto& parent_id = *made;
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
    carried.emplace_back(p, q);
    return true;
  };
  // Still new here: a folder moved before may have brought a base to it.
  const auto still_new = [&](const std::string& q) {
    return !moved.contains(q) && !state.entries.contains(q) && !w.remote.contains(q);
  };
  // Where a vanished item's base is now, when it is still to be paired: a
  // folder carried over took it along, and it is not at its new place
  // either (the user moved it on, into or out of that folder).
  const auto unpaired = [&](const std::string& p) -> std::optional<std::string> {
    const std::string at = now_at(p);
    if (at == p) {
      if (within_any(p, moved)) return std::nullopt;
    } else if (w.local.contains(at)) {
      return std::nullopt;
    }
    if (!state.entries.contains(at)) return std::nullopt;
    return at;
  };

  // A folder keeps its inode wherever the user moves it: found that way, it
  // is never mistaken for a copy of it, nor for another folder of the same
  // child names moved in the same round. Names decide only for the folders
  // whose inode tells nothing. No names are compared here, so the bounds on
  // the folders' numbers are not needed.
  PathSet placed, claimed;  // vanished folders found by inode; where they are
  std::vector<std::pair<std::size_t, std::size_t>> found;  // indices into vanished, appeared
  // Folders found by inode after another took their place are paired the
  // same way: listed after the vanished ones.
  const std::size_t first_replaced = vanished.size();
  for (auto& r : replaced) vanished.push_back(std::move(r));
  replaced.clear();
  if (vanished_folders > 0 || vanished.size() > first_replaced) {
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
  // Shallowest destination first, so a folder moved into one that moved
  // too finds that one's node there, never a folder made for it; among
  // equals in path order, so a folder goes before what the user moved on
  // out of it.
  std::stable_sort(found.begin(), found.end(), [&](const auto& x, const auto& y) {
    return std::count(appeared[x.second].first.begin(), appeared[x.second].first.end(), '/') <
           std::count(appeared[y.second].first.begin(), appeared[y.second].first.end(), '/');
  });
  for (const auto& [vi, ai] : found) {
    const auto& [p, b] = vanished[vi];
    const auto& [q, l] = appeared[ai];
    const auto at = unpaired(p);
    if (!at || !still_new(q)) continue;
    if (auto done = carry_folder(*at, b, q, l); !done) return std::unexpected(done.error());
  }
  vanished.resize(first_replaced);

  if (vanished_folders <= kMaxVanishedFolders && appeared_folders <= kMaxAppearedFolders) {
    for (const auto& [p, b] : vanished) {
      if (!b.dir || placed.contains(p)) continue;
      const auto at = unpaired(p);
      if (!at) continue;
      const auto names = child_names(state.entries, *at);
      if (names.empty()) continue;
      for (const auto& [q, l] : appeared) {
        if (!l.dir || claimed.contains(q) || !still_new(q)) continue;
        if (child_names(w.local, q) != names) continue;
        auto done = carry_folder(*at, b, q, l);
        if (!done) return std::unexpected(done.error());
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
    if (l.dir || l.size != b.size || !still_new(q)) return false;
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
  for (const auto& [vanished_at, b] : vanished) {
    if (b.dir) continue;
    const auto at = unpaired(vanished_at);
    if (!at) continue;
    const std::string& p = *at;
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
