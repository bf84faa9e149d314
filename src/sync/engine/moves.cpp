#include "sync/engine/moves.hpp"

#include "sync/engine/sent_moves.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "sync/engine/deletions.hpp"
#include "sync/engine/folder_moves.hpp"
#include "sync/engine/guard.hpp"
#include "sync/engine/id_table.hpp"
#include "sync/engine/items.hpp"
#include "sync/engine/move_plan.hpp"
#include "sync/engine/new_files_by_content.hpp"
#include "sync/engine/node_places.hpp"
#include "sync/engine/views.hpp"
#include "sync/local/act_log.hpp"
#include "sync/local/unicode.hpp"
#include "sync/pair/identity.hpp"
#include "sync/pair/tree_paths.hpp"
#include "sync/remote/transfers.hpp"

namespace zelvane::sync {

namespace {

// The folder at its place on disk is the one the walk saw, unchanged since.
bool same_folder_as_walked(const SafeRoot& root, std::string_view key, const LocalEntry& seen) {
  const auto now = root.stat(seen.disk_path(key));
  return now && now->dir && !now->symlink && now->ino == seen.ino && (seen.birth == 0 || now->birth == seen.birth) &&
         now->mtime == seen.mtime;
}

// What stands at the item's place on disk may take the server's move of
// it: the folder the walk saw there, never one made there since; a file of
// the walk's kind, as a file saved by rename is still that file edited.
bool same_item_as_walked(const SafeRoot& root, std::string_view key, const LocalEntry& seen) {
  const auto now = root.stat(seen.disk_path(key));
  if (!now || now->symlink || now->dir != seen.dir) return false;
  return !seen.dir || (now->ino == seen.ino && (seen.birth == 0 || now->birth == seen.birth));
}

}  // namespace

namespace {
bool folder_holds_some(RoundWork& w, const std::string& p, const std::string& q);
bool folder_as_based(RoundWork& w, const std::string& p);
bool file_agrees(RoundWork& w, std::string_view key, const LocalEntry& l, const Base& b);
// Where identities tell nothing: the one item away from the base's place
// that holds what the base's held (a file its content, a folder every child
// as it was) and is not its own base's item unchanged. None when none does,
// or more than one.
const LocalTree::value_type* item_by_content(RoundWork& w, const std::string& p, const Base& b);

// At most this many items are looked for by what they hold in one pass
// over the server's moves; past that, a move whose item it would take waits
// for a later round, nothing taken on a guess.
constexpr std::size_t kMaxContentLooks = 50;
}  // namespace

namespace {

// The server's moves of synced nodes while they are carried here: the
// moves by node id, shallowest first; the bases that left their places and
// where their items are by identity (the plan's find, move_plan.hpp); how
// many looks by content are left; the round's claims on nodes and items.
// Each move goes through the stages in turn: whether it waits (held places,
// another device's ring, a place still another live base's, a parent folder
// the user changed too: an order among renames, see move_plan.hpp), which
// item is its node's (find: by identity where it lasts, else by content),
// whether that item may take the node (check: the plan's MoveClaims), and
// the rename here.
class RemoteMoves {
 public:
  explicit RemoteMoves(RoundWork& work) : w(work), entries(work.ctx.state.entries) {
    if (entries.empty()) return;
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
    if (!moves.empty()) sort_by_depth(moves);
  }

  const std::vector<std::pair<std::string, std::string>>& list() const { return moves; }

  // A node another device has set aside (its item is still at the base's
  // place here, or nowhere): that device is amid a swap or a rotation, and
  // its other renames may be half done. Neither the node nor any move that
  // goes into or out of a place of it (and so on, along the ring) is carried
  // here, and none of their paths is compared, until the node has its place.
  std::vector<bool> rings_in_flight() {
    PathSet in_flight;
    for (const auto& [p, q] : moves) {
      if (!is_aside_of(q, p)) continue;
      const auto b = entries.find(p);
      if (b == entries.end()) continue;
      const auto l = w.local.find(p);
      // Where identities tell nothing, an item here that does not hold what
      // the base's held is another item (this device's own set-aside, from a round
      // that stopped), never another device's.
      const bool provable_here = l != w.local.end() && key_of(l->second).known() && key_of(b->second).known();
      const bool another_here =
          l != w.local.end() && (provable_here ? !is_same_item(l->second, b->second)
                                               : l->second.dir != b->second.dir ||
                                                     (l->second.dir ? !folder_holds_some(w, p, p)
                                                                    : !file_agrees(w, p, l->second, b->second)));
      if (another_here || item_elsewhere(p, b->second) != nullptr) continue;
      in_flight.insert(p);
      in_flight.insert(q);
    }
    std::vector<bool> waits(moves.size(), false);
    const auto touches = [&](const std::string& path) {
      return std::any_of(in_flight.begin(), in_flight.end(),
                         [&](const std::string& h) { return is_same_or_under(path, h) || is_same_or_under(h, path); });
    };
    for (bool grew = !in_flight.empty(); grew;) {
      grew = false;
      for (std::size_t i = 0; i < moves.size(); ++i) {
        const auto& [p, q] = moves[i];
        if (waits[i] || (!touches(p) && !touches(q))) continue;
        waits[i] = true;
        grew = in_flight.insert(p).second || grew;
        grew = in_flight.insert(q).second || grew;
      }
    }
    w.kept_prefixes.insert(in_flight.begin(), in_flight.end());
    return waits;
  }

  // Whether the move waits: into or out of a held place, set aside by a
  // local move a round stopped in, or into a folder the user changed too.
  bool waits(const std::string& p, const std::string& q) {
    // At a place the user's moves reached by what the items hold (no
    // lasting identity told), what stands there may be a copy the user made
    // (a tree copied, then the original removed): it is never renamed for
    // the node. The move stays uncarried, neither held nor waiting, and
    // reconciliation sends the item up as new beside the node
    // (deleted_on_server).
    if (within_any(p, w.found_by_content)) return true;
    if (within_any(q, w.shadowed) || within_any(q, w.twins)) {
      // Into a held place: nothing moves into it while the hold lasts. The
      // item stays where it is, held, so it is neither trashed here nor
      // sent up again; the move is carried once the hold ends.
      if (!within_any(p, w.shadowed) && !within_any(p, w.twins) && w.local.contains(p)) w.shadowed.insert(p);
      return true;
    }
    if (w.local.contains(q) || within_any(p, w.shadowed) || within_any(p, w.twins)) return true;
    // Set aside by a local move a round stopped in (or inside such a node):
    // that move goes on.
    if (is_aside_of(q, p) || within_aside(q)) return true;
    const auto b = entries.find(p);
    const auto r = w.remote.find(q);
    if (b == entries.end() || r == w.remote.end()) return true;
    // The place is still another node's base, whose item the user moved
    // away here (its identity elsewhere), or whose node the server moved
    // away too and not yet here (a swap or a rotation on another device):
    // carried now, this move would take that base's place, and that item
    // would be told by nothing. It waits for that move; where that one
    // waits too, or the server deleted that node, both items stay where they
    // are, each told by its own base.
    if (const auto there = entries.find(q);
        there != entries.end() && there->second.id != b->second.id &&
        (w.ctx.state.tree.contains(there->second.id) || item_elsewhere(q, there->second) != nullptr)) {
      return true;
    }
    // The server's folder at the destination's parent is another item here
    // (the user swapped it with another folder, not yet sent): the move
    // waits for the pass after the local moves, when the paths agree again.
    // Where that folder's own item is nowhere sync can carry it (the user
    // renamed it away, to a held name, and made this one), the move waits
    // with the item held where it is, until the user's own move of that
    // folder has been carried.
    if (const std::string parent(parent_path(q)); !parent.empty()) {
      const auto lp = w.local.find(parent);
      const auto bp = entries.find(parent);
      // The user moved the folder away: nothing is made at its old place for
      // the node; once the user's move is carried, the pass after the local
      // moves finds the paths agreeing. (Deleted, it is made again around
      // the node, which the server moved in since.)
      if (lp == w.local.end() && bp != entries.end() && bp->second.dir) {
        const auto* own = key_of(bp->second).known() ? item_elsewhere(parent, bp->second)
                                                     : found_by_content(parent, bp->second);
        if (own != nullptr && own->second.dir) return true;
      }
      // Where identities tell nothing, the folder there holds none of what
      // its base held, and the folder that does stands at another synced
      // folder's place: swapped, carried in the pass after the local moves.
      if (lp != w.local.end() && bp != entries.end() && lp->second.dir && bp->second.dir &&
          !(key_of(bp->second).known() && key_of(lp->second).known()) && !folder_holds_some(w, parent, parent)) {
        const auto* own = found_by_content(parent, bp->second);
        if (own != nullptr && entries.contains(own->first)) return true;
      }
      if (lp != w.local.end() && bp != entries.end() && key_of(bp->second).known() && key_of(lp->second).known() &&
          !is_same_item(lp->second, bp->second)) {
        const auto rp = w.remote.find(parent);
        const bool node_there = rp != w.remote.end() && bp->second.id == rp->second->id;
        const auto* own = item_elsewhere(parent, bp->second);
        // Swapped with another synced folder: the pass after the local
        // moves carries it. Anywhere else: held.
        const bool swapped = own != nullptr && entries.contains(own->first) && !within_any(own->first, w.shadowed) &&
                             !within_any(own->first, w.twins);
        if (swapped && node_there) return true;
        if (!swapped) {
          if (w.local.contains(p)) {
            w.shadowed.insert(p);
            // Nor does the node come down at its new place meanwhile; the
            // item is named once, where it is.
            w.shadowed.insert(q);
            w.held_listed.insert(q);
          }
          return true;
        }
      }
    }
    return false;
  }

  // Find: the item the node's move is carried onto, or none (the move
  // waits, or is left to reconciliation).
  const LocalTree::value_type* item_for(const std::string& p, const std::string& q) {
    const auto b = entries.find(p);
    if (key_of(b->second).known()) {
      // Where the identity lasts it alone tells (one rule with the user's
      // moves); an item in a held or kept place stays there.
      const auto* item = server_moved_item(p, b->second, w.local, [&]() -> const IdentityIndex& { return index(); });
      if (item == nullptr || within_any(item->first, w.shadowed) || within_any(item->first, w.twins) ||
          within_any(item->first, w.kept_prefixes)) {
        return nullptr;
      }
      return item;
    }
    // Where it does not: the item at its place, unless that holds something
    // else; then the base's own item by what it holds, wherever the user
    // moved it, as the server's move of a node stands over the user's (one
    // item, one place, never a copy at each).
    const LocalTree::value_type* item = nullptr;
    if (const auto l = w.local.find(p); l != w.local.end()) item = &*l;
    if (item != nullptr && (key_of(item->second).known() || as_based(p, item->second, b->second))) return item;
    looks_ran_out = false;
    look_skipped = false;
    const auto* elsewhere = found_by_content(p, b->second);
    if (elsewhere == nullptr && looks_ran_out) {
      // What stands at the place holds something else, and whether the
      // base's item is elsewhere could not be looked at: both places wait
      // as they are.
      w.kept_prefixes.insert(p);
      w.kept_prefixes.insert(q);
      return nullptr;
    }
    if (elsewhere == nullptr && look_skipped && item != nullptr) {
      // The folder above is not its own now (swapped or moved, not yet
      // sent): what stands at the place may be another's. The move waits
      // for the pass after the local moves.
      w.remote_moves_after_local = true;
      return nullptr;
    }
    if (elsewhere == nullptr) return item;
    if (within_any(elsewhere->first, w.shadowed) || within_any(elsewhere->first, w.twins) ||
        within_any(elsewhere->first, w.kept_prefixes)) {
      return nullptr;
    }
    if (may_be_a_copy(p, item, elsewhere)) {
      log_file_act(FileAct::SentAsNew, "server_move_by_content", elsewhere->second.disk_path(elsewhere->first));
      return item;
    }
    if (elsewhere->second.dir && !entries.contains(elsewhere->first)) {
      // A folder at a new place holding what the node's held: renamed there
      // by the user, or a tree copied and the original removed, which look
      // alike (at another synced folder's place it is a swap). The user's
      // folder keeps the name they gave it and goes up as new; the node
      // comes down where the server put it (a duplicate, never the user's
      // folder renamed).
      if (w.found_by_content.insert(elsewhere->first).second) {
        log_file_act(FileAct::SentAsNew, "server_move_by_content", elsewhere->second.disk_path(elsewhere->first));
      }
      return item;
    }
    return elsewhere;
  }

  // A new file elsewhere holding the base's bytes, while the base's own place
  // holds a file of bytes no base held (an edit): the new one may be a copy
  // the user made of the file before editing it (`cp -a a.txt keep.txt`),
  // which the bytes cannot tell from the file moved. It stays where the user
  // put it and goes up as new; only the item at the place, edited, is left
  // to the node's move (which waits: it changed). A place emptied, or
  // holding another base's bytes (a swap, a rotation), tells of a move.
  bool may_be_a_copy(const std::string& p, const LocalTree::value_type* item, const LocalTree::value_type* elsewhere) {
    if (item == nullptr || item->second.dir || elsewhere->second.dir || entries.contains(elsewhere->first)) return false;
    const auto hashed = file_hash(w.root, item->second.disk_path(p), w.hashes);
    if (!hashed) return true;  // unread: nothing tells it is not the original
    if (!base_shas) {
      base_shas.emplace();
      for (const auto& [_, b] : entries) {
        if (!b.dir) base_shas->insert(std::string(b.sha.text()));
      }
    }
    return !base_shas->contains(hashed->sha);
  }

  // Check: the item found may take the node (one node, one item; never an
  // item of another base's identity), by the plan's check. A node is
  // claimed where its move put it, with its item.
  bool passes(const std::string& p, const LocalTree::value_type* item) const {
    return claims.allows(PlannedMove{entries.at(p).id, p, item->first}, entries, w.local);
  }

  // Renames the item to the node's place here, with the walk's folders and
  // the round's maps.
  void rename_onto(const std::string& p, const std::string& q, const LocalTree::value_type* item) {
    const auto b = entries.find(p);
    const auto r = w.remote.find(q);
    const std::string src = item->first;
    const LocalEntry seen = item->second;
    // A file is moved only as its base knows it; when its size, time or inode
    // moved, the content decides (a base recorded just after a download
    // keeps a time that never matches until the next round settles it).
    if (!seen.dir && !w.proof.proves(seen, b->second, ProofFor::Replacing)) {
      const auto changed = content_changed(w.root, src, seen, b->second, w.hashes, w.proof, ProofFor::Replacing);
      if (!changed || *changed) return;
    }
    if (!usable_remote_name(r->second->name)) return;
    const std::string dest = join_rel(disk_parent(q, w.local), r->second->name);
    if (const std::string parent(parent_path(dest)); !parent.empty()) (void)w.root.make_dirs(parent);
    const std::string old_disk(seen.disk_path(src));
    // The walk's folders the rename takes the item out of and puts it into
    // change with it. Those still as walked just before take their new time,
    // so that a later look before anything there goes to the trash sees this
    // round's own move as walked, and a user's change as new.
    std::vector<std::string> as_walked;
    for (const std::string_view folder : {parent_path(src), parent_path(q)}) {
      const auto f = w.local.find(std::string(folder));
      if (f != w.local.end() && f->second.dir && same_folder_as_walked(w.root, f->first, f->second)) {
        as_walked.emplace_back(folder);
      }
    }
    // Only the item the walk saw moves, never one put at its place since;
    // and never onto an item that appeared since the scan.
    if (!same_item_as_walked(w.root, src, seen)) return;
    if (!w.root.rename_new(old_disk, dest)) return;
    log_file_act(FileAct::Moved, "server_move", old_disk, dest);
    // What the round hashed by path was at the old places.
    w.hashes.erase(old_disk);
    w.hashes.erase(w.hashes.lower_bound(old_disk + "/"), w.hashes.lower_bound(old_disk + "0"));  // '/' + 1
    for (const auto& folder : as_walked) {
      LocalEntry& f = w.local.find(folder)->second;
      const auto now = w.root.stat(f.disk_path(folder));
      if (now && now->dir && !now->symlink && now->ino == f.ino) f.mtime = now->mtime;
    }
    ++w.stats.moved;
    if (src != p) w.emptied_by_server_moves.insert(src);
    // Bases the node's place on the server replaces here (their nodes went
    // elsewhere or away): what their files held still tells their bytes.
    for (const auto& key : keys_under(entries, q)) w.replaced_bases.emplace_back(key, entries.at(key));
    claims.claim(b->second.id, q);
    rekey_entries(entries, p, q);
    move_local_subtree(w.local, src, q, old_disk, dest);
    by_identity.reset();
    // Killed before its state is saved, the round would leave the item at
    // its new place known to no base; a file edited there since would read
    // as a new file beside the node (sent_moves.hpp).
    note_sent_node(w, q);
  }

 private:
  // The items of the bases that left their places, by identity, as the
  // user's moves find them; found again after each rename here.
  const IdentityIndex& index() {
    if (!by_identity) {
      const MoveHints hints = find_move_hints(entries, w.local, w.remote, w.shadowed, w.twins, w.proof);
      by_identity.emplace(entries, w.local, hints.looked(), hints.taken);
    }
    return *by_identity;
  }
  // The base's own item away from its place `p`, by identity.
  const LocalTree::value_type* item_elsewhere(const std::string& p, const Base& b) {
    if (!key_of(b).known()) return nullptr;
    const auto* item = index().item_of(b);
    return item != nullptr && item->first != p ? item : nullptr;
  }

  // Where identities tell nothing, the base's item is the one that holds
  // what it held: at its place, or (when what stands there is another item,
  // as after a swap or a rotation) the one item elsewhere that holds it.
  // Looked for only below a folder that is still its own, so that the items
  // of a folder the user moved or swapped wait for the pass after the local
  // moves, when the paths agree again.
  bool own_folder(std::string_view folder) {
    if (folder.empty()) return true;
    const std::string f(folder);
    const auto l = w.local.find(f);
    const auto b = entries.find(f);
    if (l == w.local.end() || !l->second.dir) return false;
    if (b == entries.end()) return true;
    if (key_of(l->second).known() && key_of(b->second).known()) return is_same_item(l->second, b->second);
    if (folder_holds_some(w, f, f)) return true;
    // Holding nothing of its base now (its one file swapped out, say), it is
    // still its own unless what its base held stands in another folder.
    if (content_looks >= kMaxContentLooks) {
      looks_ran_out = true;
      return false;
    }
    ++content_looks;
    return item_by_content(w, f, b->second) == nullptr;
  }
  const LocalTree::value_type* found_by_content(const std::string& p, const Base& b) {
    if (!own_folder(parent_path(p))) {
      look_skipped = true;
      return nullptr;
    }
    if (content_looks >= kMaxContentLooks) {
      looks_ran_out = true;
      return nullptr;
    }
    ++content_looks;
    return item_by_content(w, p, b);
  }
  // The item at the base's place holds what the base's held.
  bool as_based(const std::string& p, const LocalEntry& l, const Base& b) {
    if (l.dir != b.dir) return false;
    return l.dir ? folder_as_based(w, p) : file_agrees(w, p, l, b);
  }

  RoundWork& w;
  BaseMap& entries;
  std::vector<std::pair<std::string, std::string>> moves;
  std::optional<IdentityIndex> by_identity;
  MoveClaims claims;
  std::size_t content_looks = 0;
  std::optional<std::unordered_set<std::string>> base_shas;  // what the synced files held
  bool looks_ran_out = false;
  bool look_skipped = false;  // the folder above was not its own
};

}  // namespace

void apply_remote_moves(RoundWork& w) {
  w.uncarried_server_moves.clear();
  RemoteMoves moves(w);
  if (moves.list().empty()) return;
  const std::vector<bool> waits = moves.rings_in_flight();
  // A move carried frees the base's place a move before it waited for:
  // passes go on while one carries something.
  std::vector<bool> done(moves.list().size(), false);
  for (bool carried = true; carried;) {
    carried = false;
    for (std::size_t i = 0; i < moves.list().size(); ++i) {
      const auto& [p, q] = moves.list()[i];
      if (done[i] || waits[i] || moves.waits(p, q)) continue;
      const auto* item = moves.item_for(p, q);
      if (item == nullptr || !moves.passes(p, item)) continue;
      const auto before = w.stats.moved;
      moves.rename_onto(p, q, item);
      done[i] = true;
      carried = carried || w.stats.moved != before;
    }
  }
  for (std::size_t i = 0; i < moves.list().size(); ++i) {
    if (!done[i]) w.uncarried_server_moves.push_back(moves.list()[i]);
  }
}

namespace {

// Calls f for each direct child of `folder` in a path-keyed map, in order,
// stepping over what lies deeper.
template <class Map, class F>
void each_child(const Map& map, const std::string& folder, F&& f) {
  const std::string below = folder + "/";
  auto it = map.lower_bound(below);
  while (it != map.end() && it->first.starts_with(below)) {
    const std::string_view rest = std::string_view(it->first).substr(below.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (!f(*it)) return;
      ++it;
      continue;
    }
    it = map.lower_bound(below + std::string(rest.substr(0, slash)) + "0");  // '/' + 1
  }
}

// A file of the scan that is the base's file as it was: a new file may be
// given a deleted one's inode. A file that cannot be read counts as another.
bool unchanged_file(RoundWork& w, const LocalTree::value_type& local, const Base& base) {
  if (local.second.dir || local.second.size != base.size) return false;
  const auto changed =
      content_changed(w.root, local.first, local.second, base, w.hashes, w.proof, ProofFor::Replacing);
  return changed && !*changed;
}

}  // namespace

void forget_passing_identities(RoundWork& w) {
  if (identity_lasts(w.root.fd())) return;
  // Kept by an earlier version, which trusted what this file system gave:
  // numbers of another mount, which now belong to other items.
  for (auto& [_, base] : w.ctx.state.entries) {
    base.ino = 0;
    base.birth = kUnknownStamp;
  }
}

void learn_moved_folder_inodes(RoundWork& w) {
  BaseMap& entries = w.ctx.state.entries;
  const LocalTree& local = w.local;
  std::vector<std::string> unknown;
  {
    OrderedLookup scanned(local);
    for (const auto& [key, base] : entries) {
      if (!base.dir || key_of(base).known()) continue;
      const auto here = scanned.find(key);
      if (here == local.end()) {
        unknown.push_back(key);
        continue;
      }
      // A folder at its place holding, where its files were, files of other
      // inodes (on a file system that keeps them): another folder may have
      // taken its place, as in a swap made while an older version was stopped.
      if (!here->second.dir || !key_of(here->second).known()) continue;
      bool others = false;
      each_child(entries, key, [&](const BaseMap::value_type& child) {
        if (child.second.dir || child.second.ino == 0) return true;
        const auto l = local.find(child.first);
        others = l != local.end() && !l->second.dir && l->second.ino != child.second.ino;
        return !others;
      });
      if (others) unknown.push_back(key);
    }
  }
  if (unknown.empty()) return;
  // By inode, each held by one file only. A base kept before stamps were
  // has only the inode; its file's unchanged content at the same place below
  // the folder is what vouches for it then.
  std::unordered_map<std::uint64_t, const LocalTree::value_type*> files;
  {
    std::unordered_set<std::uint64_t> twice;
    for (const auto& item : local) {
      if (item.second.dir || item.second.ino == 0) continue;
      if (!files.emplace(item.second.ino, &item).second) twice.insert(item.second.ino);
    }
    for (const auto ino : twice) files.erase(ino);
  }
  std::set<std::string_view> given;  // one new folder is one old folder
  std::vector<std::pair<std::string, ItemKey>> learned;
  for (const auto& p : unknown) {
    // Each file the base knew by its identity, unchanged since, votes for
    // the folder that holds it at the same place below it now.
    std::map<std::string_view, std::size_t> votes;
    const std::string below = p + "/";
    for (auto it = entries.lower_bound(below); it != entries.end() && it->first.starts_with(below); ++it) {
      if (it->second.dir || it->second.ino == 0) continue;
      const auto at = files.find(it->second.ino);
      if (at == files.end() || (it->second.birth != 0 && at->second->second.birth != it->second.birth) ||
          !unchanged_file(w, *at->second, it->second)) {
        continue;
      }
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
      if (l == local.end() || !l->second.dir) continue;
      // A new folder, or one whose own base knows no identity either (the
      // other folder of a swap).
      if (const auto there = entries.find(key); there != entries.end()) {
        if (!there->second.dir || key_of(there->second).known() || key == p) continue;
      } else if (w.remote.contains(key)) {
        continue;
      }
      best = q;
      most = n;
    }
    if (most == 0) continue;
    const LocalEntry& found = local.find(std::string(best))->second;
    if (found.birth == kUnknownStamp) continue;  // a number this mount gave proves nothing later
    given.insert(best);
    learned.emplace_back(p, key_of(found));
  }
  // Learned once all have voted: the other folder of a swap is still one
  // whose base knows no identity while its own votes are counted.
  for (const auto& [p, key] : learned) {
    Base& base = entries.find(p)->second;
    base.ino = key.ino;
    base.birth = key.birth;
  }
}

namespace {

// One of the base's files as a folder passed over for its name may hold it.
struct WantedFile {
  std::string rest;  // its path below the synced folder, "/"-joined
  std::uint64_t ino = 0;
  std::uint64_t birth = 0;  // 0: kept before stamps were; the inode and size decide
  std::uint64_t size = 0;
};

bool is_wanted(int dir_fd, const char* name, const struct stat& st, const WantedFile& f) {
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != f.ino ||
      static_cast<std::uint64_t>(st.st_size) != f.size) {
    return false;
  }
  return f.birth == 0 || identity_stamp(dir_fd, name) == f.birth;
}

enum class Look { Found, NotThere, OutOfBudget };

// Whether the folder holds one of the files at its own place below it (a
// folder renamed keeps them there, so this finds it whatever else it holds).
Look holds_at_places(int top, const std::vector<WantedFile>& wanted, std::size_t& budget) {
  for (const auto& f : wanted) {
    if (budget == 0) return Look::OutOfBudget;
    --budget;
    struct stat st{};
    if (::fstatat(top, f.rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string_view rest(f.rest);
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) {
      if (is_wanted(top, f.rest.c_str(), st, f)) return Look::Found;
      continue;
    }
    const std::string folder(rest.substr(0, slash));
    UniqueFd sub(::openat(top, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0 && is_wanted(sub.get(), f.rest.c_str() + slash + 1, st, f)) return Look::Found;
  }
  return Look::NotThere;
}

// Whether the folder holds one of the files anywhere, as far as the budget goes.
Look holds_anywhere(UniqueFd top, const std::unordered_map<std::uint64_t, const WantedFile*>& by_ino,
                    std::size_t& budget) {
  std::vector<UniqueFd> stack;
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    UniqueFd fd = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) continue;
    fd.release();
    Look out = Look::NotThere;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (budget == 0) {
        out = Look::OutOfBudget;
        break;
      }
      --budget;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        const auto f = by_ino.find(static_cast<std::uint64_t>(st.st_ino));
        if (f != by_ino.end() && is_wanted(::dirfd(dir), e->d_name, st, *f->second)) {
          out = Look::Found;
          break;
        }
      } else if (S_ISDIR(st.st_mode)) {
        const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) stack.emplace_back(sub);
      }
    }
    ::closedir(dir);
    if (out != Look::NotThere) return out;
  }
  return Look::NotThere;
}

// The identity of a folder in `disk_folder` whose name is not UTF-8 and that
// holds one of the files: every such folder is looked at the files' own
// places first, and only then searched; OutOfBudget when the look ran out
// before it could tell.
std::pair<Look, ItemKey> foreign_folder_holding(const SafeRoot& root, const std::string& disk_folder,
                                                const std::vector<WantedFile>& wanted, std::size_t& budget) {
  auto fd = root.open_dir(disk_folder);
  if (!fd) return {Look::NotThere, {}};
  struct Candidate {
    UniqueFd fd;
    ItemKey key;
  };
  std::vector<Candidate> candidates;
  {
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return {Look::NotThere, {}};
    fd->release();
    while (const dirent* e = ::readdir(dir)) {
      if (core::is_valid_utf8(e->d_name)) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      UniqueFd sub(::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) continue;
      candidates.push_back(
          Candidate{std::move(sub), ItemKey{static_cast<std::uint64_t>(st.st_ino), identity_stamp(::dirfd(dir), e->d_name)}});
    }
    ::closedir(dir);
  }
  bool ran_out = false;
  for (const auto& c : candidates) {
    const Look look = holds_at_places(c.fd.get(), wanted, budget);
    if (look == Look::Found) return {Look::Found, c.key};
    if (look == Look::OutOfBudget) return {Look::OutOfBudget, {}};
  }
  std::unordered_map<std::uint64_t, const WantedFile*> by_ino;
  for (const auto& f : wanted) by_ino.emplace(f.ino, &f);
  for (auto& c : candidates) {
    const ItemKey key = c.key;
    const Look look = holds_anywhere(std::move(c.fd), by_ino, budget);
    if (look == Look::Found) return {Look::Found, key};
    if (look == Look::OutOfBudget) ran_out = true;
  }
  return {ran_out ? Look::OutOfBudget : Look::NotThere, {}};
}

}  // namespace

PathSet learn_held_folder_inodes(RoundWork& w, const ForeignNames& foreign, std::size_t budget) {
  PathSet undecided;
  if (foreign.by_folder.empty()) return undecided;
  BaseMap& entries = w.ctx.state.entries;
  for (auto& [key, base] : entries) {
    if (!base.dir || key_of(base).known()) continue;
    const auto l = w.local.find(key);
    if (l == w.local.end() || !l->second.dir) continue;
    const auto beside = foreign.by_folder.find(std::string(parent_path(key)));
    if (beside == foreign.by_folder.end() ||
        std::none_of(beside->second.begin(), beside->second.end(), [](const ForeignItem& i) { return i.dir; })) {
      continue;
    }
    // The folder here that still holds one of its files is the synced one.
    std::vector<WantedFile> wanted;
    bool here = false;
    const std::string below = key + "/";
    for (auto it = entries.lower_bound(below); it != entries.end() && it->first.starts_with(below); ++it) {
      if (it->second.dir || it->second.ino == 0) continue;
      const auto at = w.local.find(it->first);
      if (at != w.local.end() && at->second.ino == it->second.ino &&
          (it->second.birth == 0 || at->second.birth == it->second.birth)) {
        here = true;
        break;
      }
      wanted.push_back(WantedFile{it->first.substr(below.size()), it->second.ino, it->second.birth, it->second.size});
    }
    if (here || wanted.empty()) continue;
    const auto [look, found] = foreign_folder_holding(w.root, disk_parent(key, w.local), wanted, budget);
    if (look == Look::Found) {
      base.ino = lasting_ino(found.ino, found.birth);
      base.birth = found.birth;
    } else if (look == Look::OutOfBudget) {
      // Not known either way: the synced folder may be there. Held, never
      // deleted on a guess; the next round looks again.
      undecided.insert(key);
    }
  }
  return undecided;
}

namespace {

// At most this many vanished and new folders are compared by what they hold
// in one round; past that, folders are left to reconciliation.
constexpr std::size_t kMaxGoneFolders = 50;
constexpr std::size_t kMaxNewFolders = 200;

// The local file holds what the base's file held: its size and time where
// they prove it, else its content. A file that cannot be read holds nothing
// known.
bool file_agrees(RoundWork& w, std::string_view key, const LocalEntry& l, const Base& b) {
  if (l.dir || b.dir || l.size != b.size) return false;
  if (w.proof.proves(l, b, ProofFor::Replacing)) return true;
  const auto hashed = file_hash(w.root, l.disk_path(key), w.hashes);
  return hashed && hashed->sha == b.sha;
}

// A child item of a folder holds what its base held: a folder by kind, a
// file by size and time or content.
bool child_agrees(RoundWork& w, const std::string& key, const LocalEntry& l, const Base& b) {
  if (l.dir != b.dir) return false;
  return l.dir || file_agrees(w, key, l, b);
}

// The folder at `q` is the one based at `p` by what it holds: one of the
// base's children at least is in it as it was, under its name or, as its
// identity tells, another. A folder whose base knew no child, or only
// children held for a name sync cannot carry, agrees. Confirms an identity,
// which proves the rest.
bool folder_holds_some(RoundWork& w, const std::string& p, const std::string& q) {
  const BaseMap& entries = w.ctx.state.entries;
  bool any = false;
  bool agrees = false;
  std::unordered_map<ItemKey, const Base*, ItemKeyHash> by_key;
  each_child(entries, p, [&](const BaseMap::value_type& child) {
    if (w.shadowed.contains(child.first)) return true;
    any = true;
    const std::string at = q + child.first.substr(p.size());
    const auto l = w.local.find(at);
    agrees = l != w.local.end() && child_agrees(w, at, l->second, child.second);
    if (key_of(child.second).known()) by_key.emplace(key_of(child.second), &child.second);
    return !agrees;
  });
  if (!any || agrees) return true;
  if (by_key.empty()) return false;
  each_child(w.local, q, [&](const LocalTree::value_type& item) {
    const auto b = by_key.find(key_of(item.second));
    agrees = b != by_key.end() && child_agrees(w, item.first, item.second, *b->second);
    return !agrees;
  });
  return agrees;
}

// The folder at `q` holds what the base at `p` held: every child's name,
// each of its kind and, for files, of its content; a child missing there
// counts when `moved_out` finds it elsewhere (items moved in beside them are
// their own). A file of it must be there as it was, or a folder of it that
// held something: a folder whose base knew only empty folders (or nothing)
// matches nothing, as empty folders of the same names prove nothing.
template <class MovedOut>
bool folder_holds_all(RoundWork& w, const std::string& p, const std::string& q, MovedOut&& moved_out) {
  const BaseMap& entries = w.ctx.state.entries;
  std::size_t there = 0;
  bool folders_there = false;
  bool agrees = true;
  each_child(entries, p, [&](const BaseMap::value_type& child) {
    const std::string at = q + child.first.substr(p.size());
    const auto l = w.local.find(at);
    if (l == w.local.end()) {
      agrees = moved_out(child.first, child.second);
    } else {
      // By content: with no identity to go by, a size and a time (which
      // some file systems keep in 2-second steps) are no proof.
      agrees = l->second.dir == child.second.dir;
      if (agrees && !l->second.dir) {
        const auto hashed = l->second.size == child.second.size
                                ? file_hash(w.root, l->second.disk_path(at), w.hashes)
                                : std::expected<HashedFile, SyncError>(std::unexpected(SyncError::from_io("size")));
        agrees = hashed && hashed->sha == child.second.sha;
      }
      if (!l->second.dir) {
        ++there;
      } else if (const auto next = entries.lower_bound(child.first + "/");
                 next != entries.end() && next->first.starts_with(child.first + "/")) {
        folders_there = true;
      }
    }
    return agrees;
  });
  return agrees && (there != 0 || folders_there);
}

// The folder at its base's place `x` still holds a child of that base as it
// was (a file by its content, a folder by all it held) which the base at
// `y` held no alike: whatever else moved in, it is x's own folder, never the
// one based at `y` moved there. A file moved into it alone is no swap.
bool folder_keeps_its_own(RoundWork& w, const std::string& x, const std::string& y) {
  const BaseMap& entries = w.ctx.state.entries;
  const auto none = [](const std::string&, const Base&) { return false; };
  bool kept = false;
  each_child(entries, x, [&](const BaseMap::value_type& child) {
    if (w.shadowed.contains(child.first)) return true;
    const auto l = w.local.find(child.first);
    if (l == w.local.end() || l->second.dir != child.second.dir) return true;
    const auto other = entries.find(y + child.first.substr(x.size()));
    if (other != entries.end() && other->second.dir == child.second.dir &&
        (child.second.dir || other->second.sha == child.second.sha)) {
      return true;
    }
    kept = child.second.dir ? folder_holds_all(w, child.first, child.first, none)
                            : file_agrees(w, child.first, l->second, child.second);
    return !kept;
  });
  return kept;
}

// The folder at the base's own place still holds every child the base
// knew, each as it was (a file by its size and time, else its content).
bool folder_as_based(RoundWork& w, const std::string& p) {
  bool agrees = true;
  each_child(w.ctx.state.entries, p, [&](const BaseMap::value_type& child) {
    if (w.shadowed.contains(child.first)) return true;
    const auto l = w.local.find(child.first);
    agrees = l != w.local.end() && child_agrees(w, child.first, l->second, child.second);
    return agrees;
  });
  return agrees;
}

const LocalTree::value_type* item_by_content(RoundWork& w, const std::string& p, const Base& b) {
  const BaseMap& entries = w.ctx.state.entries;
  const auto none = [](const std::string&, const Base&) { return false; };
  const LocalTree::value_type* found = nullptr;
  for (const auto& item : w.local) {
    const auto& [key, l] = item;
    if (l.dir != b.dir || key == p || key_of(l).known() || (!l.dir && l.size != b.size) || is_same_or_under(p, key) ||
        within_any(key, w.shadowed) || within_any(key, w.twins) || within_any(key, w.kept_prefixes) ||
        within_aside(key)) {
      continue;
    }
    if (l.dir) {
      if (!folder_holds_all(w, p, key, none)) continue;
    } else {
      const auto hashed = file_hash(w.root, l.disk_path(key), w.hashes);
      if (!hashed || hashed->sha != b.sha) continue;
    }
    // Its own base's item, unchanged, is no other's (two copies alike).
    if (const auto own = entries.find(key); own != entries.end() && own->second.dir == l.dir &&
                                            (l.dir ? folder_as_based(w, key) : file_agrees(w, key, l, own->second))) {
      continue;
    }
    if (found != nullptr) return nullptr;
    found = &item;
  }
  return found;
}

}  // namespace

namespace {

// The round's local moves while they are found, checked and sent: the
// node places as the sent moves left them, the chains being carried and
// what each took back, and which node goes to which item (the claims every
// find goes through). Each stage below finds by one rule and carries what
// passed the check before the next looks.
class LocalMoves {
  // A find carried by its folder's find (rides_with_folder): it stands for
  // a pending find until its turn or a chain reaches its node.
  struct Rider {
    std::string id;
    std::string_view from;  // the base's key, as found (read only while the finds are checked)
    // Its item, which stays in the local tree while the moves are found
    // (kept_beside_server_places, the one stage that takes items out, has
    // the riders claimed first).
    const LocalTree::value_type* item;
    std::uint32_t seq = 0;  // its place in the order found
    // Waiting: pending, its turn not come and no chain at its node yet.
    // Carried: its folder's move took it along; settled as a chain that had
    // nothing to send (given up, not to move at all). Own: a pending find
    // like any other, in pending and the settled sets from then on.
    enum class State { Waiting, Carried, Own } state = State::Waiting;
  };

 public:
  LocalMoves(RoundWork& work, const MoveHints& found) : w(work), state(work.ctx.state), hints(found) {
    where.reserve(w.remote.size());
    // Of two paths of one node the first counts.
    for (const auto& e : w.remote) {
      if (!where.find(e.second->id)) where.put(e.second->id, e);
    }
    claim_server_moves();
  }

  // Items that went elsewhere, found by their identity where the file
  // system keeps it (the inode with its stamp, which the disk gives no other
  // item): wherever the user moved them, also onto another synced item's
  // place, and whatever they hold now, each takes its own node along. Only
  // items away from their bases' places are looked at, and only bases that
  // left theirs are looked for. A plan found, checked, then carried out, in
  // that order: nothing is sent before every find is checked, so that no
  // find is judged against a place an earlier one already changed.
  std::expected<void, SyncError> by_identity() {
    IdentityPlan plan;
    plan.looked = hints.looked();
    plan.index = &looked_identities.emplace(state.entries, w.local, plan.looked, hints.taken);
    find_by_identity(plan);
    check_identity_finds(plan);
    if (auto back = bring_back_set_aside(plan); !back) return back;
    align_bases_with_nodes(plan);
    return carry_identity_finds(plan);
  }

  // What the stages of the find by identity hand on: the finds in the order
  // made, and what a round that stopped left for this one to put right.
  struct IdentityPlan {
    // The bases that left their places. The finds keep views into it (a
    // rider's `from`, the folders found), so it lives as long as the plan.
    std::vector<std::string> looked;
    const IdentityIndex* index = nullptr;
    std::vector<PlannedMove> found;
    // Each find's place in the order the finds were made (riders share the
    // count), which orders the chains of one depth.
    std::vector<std::uint32_t> found_seq;
    std::uint32_t seq = 0;
    // The folders found so far, by the place each left (views into `looked`
    // and the local tree, both steady while the finds are made).
    std::unordered_map<std::string_view, std::string_view> folders_found;
    std::vector<std::pair<std::string, std::string>> aligned;  // base key -> the node's place
    std::vector<std::string> back;                             // set aside, their items gone
    // The order found, by node id: the check hands back only what passed,
    // so the order is taken before it.
    std::unordered_map<std::string, std::uint32_t> seq_of;
  };

  // Found: each looked base by its item's identity, or, with nothing to find
  // it by, only what a stopped round did to its node. Nothing is claimed or
  // sent here.
  void find_by_identity(IdentityPlan& plan) {
    plan.found.reserve(plan.looked.size());
    riders.reserve(plan.looked.size());
    for (const auto& p : plan.looked) {
      // Waiting (another device's ring in flight, or a refused chain): its
      // node stays where it is, whatever this device knows of it.
      if (within_any(p, w.kept_prefixes)) continue;
      const Base& b = state.entries.at(p);
      if (!key_of(b).known() && !legacy_file(b)) {
        align_without_identity(plan, p, b);
      } else {
        find_one_by_identity(plan, p, b);
      }
    }
  }

  // Nothing to find it by here; its node set aside by a round that stopped
  // still comes back to its base, and one a round that stopped moved
  // already where the item is now (what is there holds what the base held,
  // what is at the base's place does not) stays there.
  void align_without_identity(IdentityPlan& plan, const std::string& p, const Base& b) {
    const auto r = where.find(b.id);
    if (!r || *r == p) return;
    if (is_aside_of(*r, p)) {
      plan.aligned.emplace_back(p, *r);
      return;
    }
    const auto there = w.local.find(std::string(*r));
    const auto here = w.local.find(p);
    const auto holds = [&](const std::string& at, const LocalEntry& l) {
      if (l.dir != b.dir || key_of(l).known()) return false;
      return b.dir ? folder_holds_all(w, p, at, [](const std::string&, const Base&) { return false; })
                   : file_agrees(w, at, l, b);
    };
    if (there != w.local.end() && !within_any(*r, w.kept_prefixes) && holds(there->first, there->second) &&
        (here == w.local.end() || !holds(here->first, here->second))) {
      plan.aligned.emplace_back(p, *r);
    }
  }

  // One base whose item its identity names: a find (or a rider of its
  // folder's find) where the node is still where the base last saw it.
  void find_one_by_identity(IdentityPlan& plan, const std::string& p, const Base& b) {
    const LocalTree::value_type* item = plan.index->item_of(b);
    if (within_any(p, w.twins)) return;
    const auto r = where.find(b.id);
    if (!r) return;
    const std::string_view at = *r;
    const std::string* q = item == nullptr ? nullptr : &item->first;
    // The node is where its base is, or set aside for a move a round
    // stopped in, or already with its item (a move sent, its round
    // stopped before the state was saved).
    const bool aside = is_aside_of(at, p);
    if (at != p && !aside && (q == nullptr || *q != at)) return;
    if (aside && q == nullptr && !w.remote.contains(p)) {
      // Set aside for another item that took its place, in a round that
      // stopped there: back under its own name first, so that it goes to
      // the trash under that name once the other item's node is there.
      plan.back.push_back(b.id);
      return;
    }
    if (at != p) plan.aligned.emplace_back(p, at);
    if (q == nullptr || *q == at || within_any(*q, w.twins)) return;
    if (legacy_file(b) && !legacy_item_is_the_base(plan, p, *item, b)) return;
    if (b.dir) plan.folders_found.emplace(p, *q);
    if (rides_with_folder(b, p, *q, plan.folders_found)) {
      riders.push_back(Rider{b.id, p, item, plan.seq++});
    } else {
      plan.found.push_back(PlannedMove{b.id, p, *q});
      plan.found_seq.push_back(plan.seq++);
    }
  }

  // An inode without its stamp may have been given to a new file: a file
  // whose place holds a new one was edited (saved by renaming a new file
  // over it) unless another synced file took its place, and what the item
  // holds must agree.
  bool legacy_item_is_the_base(const IdentityPlan& plan, const std::string& p, const LocalTree::value_type& item,
                               const Base& b) {
    const auto here = w.local.find(p);
    if (here != w.local.end() && !here->second.dir && !plan.index->held_by_a_base(here->second)) return false;
    return file_agrees(w, item.first, item.second, b);
  }

  // Checked while the bases are where the finds saw them. A node refused
  // for the server's move is not to move at all: chains through its place
  // leave it to reconciliation, as they would a node the server put
  // elsewhere.
  void check_identity_finds(IdentityPlan& plan) {
    unseat_riders_sharing_a_claim(plan.found, plan.found_seq);
    plan.seq_of.reserve(plan.found.size());
    for (std::size_t i = 0; i < plan.found.size(); ++i) plan.seq_of.emplace(plan.found[i].id, plan.found_seq[i]);
    std::vector<PlannedMove> refused;
    plan.found = claims.check(std::move(plan.found), state.entries, w.local, &refused);
    // A rider passes the check as found (see rides_with_folder); its claims
    // are made once a later find asks (all_claims).
    riders_claimed = riders.empty();
    log_refused_finds(refused);
    for (const auto& m : refused) {
      if (!server_moved.contains(m.id) && !server_taken.contains(m.to)) continue;
      given_up.insert(m.id);
      skipped.insert(m.id);
    }
  }

  // Nodes a stopped round set aside whose items are gone get their own
  // names back before anything moves, while those names are still free.
  std::expected<void, SyncError> bring_back_set_aside(const IdentityPlan& plan) {
    for (const auto& id : plan.back) {
      const std::string at(where.at(id));
      const auto t = state.tree.find(id);
      if (t == state.tree.end() || !is_set_aside_name(t->second.name)) continue;
      const std::string own(name_before_aside(t->second.name));
      const auto b = state.entries.find(join_rel(parent_path(at), nfc_name(own)));
      if (b == state.entries.end() || b->second.id != id) continue;
      const std::string p = b->first;
      auto sent = send(id, at, p, own);
      if (!sent) return std::unexpected(sent.error());
      if (*sent) follow_node(id, at, p, **sent, own);
    }
    return {};
  }

  // The bases of nodes left aside or moved in a stopped round go where
  // the nodes are: a node aside whose item is nowhere is then a deletion.
  // Those aside first, as their names are free.
  void align_bases_with_nodes(IdentityPlan& plan) {
    std::stable_partition(plan.aligned.begin(), plan.aligned.end(),
                          [](const auto& a) { return is_aside_of(a.second, a.first); });
    for (const auto& [p, at] : plan.aligned) {
      const auto b = state.entries.find(p);
      if (b == state.entries.end() || state.entries.contains(at)) continue;
      rekey_entries(state.entries, p, at);
      if (is_aside_of(at, p)) set_aside.push_back(at);
    }
  }

  // A found node's turn among the chains: a find or a rider, by index.
  struct Turn {
    std::uint32_t depth, seq, index;
    bool rider;
  };

  // Shallowest destination first, so a folder moved into one that moved
  // too finds that one's node there, never a folder made for it; of one
  // depth, in the order found.
  std::vector<Turn> turns_of(const IdentityPlan& plan) const {
    const auto depth = [](std::string_view to) {
      return static_cast<std::uint32_t>(std::count(to.begin(), to.end(), '/'));
    };
    std::vector<Turn> turns;
    turns.reserve(plan.found.size() + riders.size());
    for (std::uint32_t i = 0; i < plan.found.size(); ++i) {
      turns.push_back({depth(plan.found[i].to), plan.seq_of.at(plan.found[i].id), i, false});
    }
    for (std::uint32_t i = 0; i < riders.size(); ++i) {
      turns.push_back({depth(riders[i].item->first), riders[i].seq, i, true});
    }
    std::sort(turns.begin(), turns.end(),
              [](const Turn& x, const Turn& y) { return x.depth != y.depth ? x.depth < y.depth : x.seq < y.seq; });
    return turns;
  }

  // Carried out: each checked find as a chain, in its turn. Chains that end
  // in a node to delete go last (the second pass), once everything else
  // moved.
  std::expected<void, SyncError> carry_identity_finds(const IdentityPlan& plan) {
    const std::vector<Turn> turns = turns_of(plan);
    // Every found node settles into one of these: sized once for all.
    pending.reserve(plan.found.size());
    given_up.reserve(plan.found.size());
    skipped.reserve(plan.found.size());
    for (const auto& f : plan.found) pending.emplace(f.id, f.to);
    for (const bool last : {false, true}) {
      last_pass = last;
      for (const auto& turn : turns) {
        const std::string& id = turn.rider ? riders[turn.index].id : plan.found[turn.index].id;
        if (turn.rider && !rider_turn(riders[turn.index])) continue;
        if (!pending.contains(id)) continue;
        if (auto done = carry_chain(id); !done) return std::unexpected(done.error());
      }
    }
    return {};
  }

  // A find whose item went along with its folder's find: the same name
  // below the place that folder went. Its identity is its base's (an inode
  // without its stamp is not: its content decides) and the server claims
  // neither its node nor its place, so the check passes it as it is (the
  // identity index gives one item one base); once its folder is carried,
  // its own chain has nothing to send. So it is no proposal and no chain:
  // one record, settled at its turn (rider_turn).
  bool rides_with_folder(const Base& b, std::string_view p, const std::string& q,
                         const std::unordered_map<std::string_view, std::string_view>& folders) const {
    if (!key_of(b).known() || claims.node_claimed(b.id) || claims.place_claimed(q)) return false;
    const std::string_view from = parent_path(p);
    if (from.empty() || last_component(p) != last_component(q)) return false;
    const auto f = folders.find(from);
    return f != folders.end() && f->second == parent_path(q);
  }

  // A node or place two finds name fails the check for both: a rider that
  // shares one goes back among the proposals, in the order found.
  void unseat_riders_sharing_a_claim(std::vector<PlannedMove>& found, std::vector<std::uint32_t>& found_seq) {
    if (riders.empty()) return;
    // The finds proper are the few folders, the riders the many files in
    // them: the finds' names are sorted and searched, and a rider's place is
    // its item in the local tree, where one place is one entry, so riders
    // sharing a place share the entry's address.
    const auto sorted = [](std::vector<std::string_view> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    std::vector<std::string_view> found_ids, found_places, rider_ids;
    found_ids.reserve(found.size());
    found_places.reserve(found.size());
    for (const auto& m : found) {
      found_ids.emplace_back(m.id);
      found_places.emplace_back(m.to);
    }
    found_ids = sorted(std::move(found_ids));
    found_places = sorted(std::move(found_places));
    rider_ids.reserve(riders.size());
    std::vector<const LocalTree::value_type*> rider_items;
    rider_items.reserve(riders.size());
    for (const auto& r : riders) {
      rider_ids.emplace_back(r.id);
      rider_items.push_back(r.item);
    }
    rider_ids = sorted(std::move(rider_ids));
    std::sort(rider_items.begin(), rider_items.end(), std::less<>());
    // What two riders share, each once (mostly nothing).
    const auto twice = [](const auto& v) {
      std::remove_cvref_t<decltype(v)> out;
      for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == v[i - 1] && (out.empty() || out.back() != v[i])) out.push_back(v[i]);
      }
      return out;
    };
    const auto ids_twice = twice(rider_ids);
    const auto items_twice = twice(rider_items);
    const auto among = [](const auto& v, const auto& x) {
      return std::binary_search(v.begin(), v.end(), x, std::less<>());
    };
    const auto shares_a_claim = [&](const Rider& r) {
      return among(found_ids, std::string_view(r.id)) || among(found_places, std::string_view(r.item->first)) ||
             among(ids_twice, std::string_view(r.id)) || among(items_twice, r.item);
    };
    std::vector<std::pair<std::uint32_t, PlannedMove>> unseated;
    std::erase_if(riders, [&](const Rider& r) {
      if (!shares_a_claim(r)) return false;
      unseated.emplace_back(r.seq, PlannedMove{r.id, std::string(r.from), r.item->first});
      return true;
    });
    if (unseated.empty()) return;
    std::vector<std::pair<std::uint32_t, PlannedMove>> all;
    all.reserve(found.size() + unseated.size());
    for (std::size_t i = 0; i < found.size(); ++i) all.emplace_back(found_seq[i], std::move(found[i]));
    all.insert(all.end(), std::make_move_iterator(unseated.begin()), std::make_move_iterator(unseated.end()));
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    found.clear();
    found_seq.clear();
    for (auto& [n, m] : all) {
      found_seq.push_back(n);
      found.push_back(std::move(m));
    }
  }

  // A rider's turn among the chains, as its own chain would take it: its
  // node already where its item is (its folder carried it) settles with
  // nothing sent; otherwise (something moved its folder's node elsewhere,
  // or not at all) it is pending as any find, and its chain runs.
  bool rider_turn(Rider& r) {
    if (r.state != Rider::State::Waiting) return r.state == Rider::State::Own;
    const auto at = where.find(r.id);
    if (!at || *at == r.item->first) {
      r.state = Rider::State::Carried;
      return false;
    }
    make_own(r);
    return true;
  }
  void make_own(Rider& r) {
    r.state = Rider::State::Own;
    pending.emplace(r.id, r.item->first);
  }

  // The rider of a node, as it stands (Waiting or Carried: Own ones are in
  // the sets of any find); the index is built at the first ask, which only a
  // chain that reaches a node not pending makes.
  Rider* rider_of(const std::string& id) {
    if (riders.empty()) return nullptr;
    if (!rider_by_id) {
      rider_by_id.emplace();
      rider_by_id->reserve(riders.size());
      for (std::size_t i = 0; i < riders.size(); ++i) rider_by_id->emplace(riders[i].id, i);
    }
    const auto r = rider_by_id->find(id);
    return r != rider_by_id->end() && riders[r->second].state != Rider::State::Own ? &riders[r->second] : nullptr;
  }

  // The round's claims, the riders' among them: claimed as the check would
  // have claimed them, before anything after the finds by identity asks or
  // claims.
  MoveClaims& all_claims() {
    if (!riders_claimed) {
      riders_claimed = true;
      for (const auto& r : riders) claims.claim(r.id, r.item->first);
    }
    return claims;
  }

  // The check of a later find; nothing proposed asks nothing, so the riders
  // are claimed only where a find may meet them.
  std::vector<PlannedMove> checked(std::vector<PlannedMove> proposed, std::vector<PlannedMove>* refused = nullptr) {
    if (proposed.empty()) return proposed;
    return all_claims().check(std::move(proposed), state.entries, w.local, refused);
  }

  // The synced items gone from their places and the new items, for the
  // looks by content below.
  void list_vanished_and_appeared() {
    {
      OrderedLookup local(w.local);
      OrderedLookup remote(w.remote);
      for (const auto& [path, base] : state.entries) {
        if (within_any(path, w.shadowed) || within_any(path, w.kept_prefixes)) continue;
        if (vanished_locally(path, base, local, remote)) vanished.emplace_back(path, base);
      }
    }
    if (!vanished.empty() || !hints.edited.empty()) list_appeared();
  }

  // The new items here: no base and no server node at their path, nor held.
  // Listed again once folders moved: their bases went with them, so what
  // stands at their old places now is new (a file rotated into a folder at
  // such a place may be a synced file that moved).
  void list_appeared() {
    appeared.clear();
    OrderedLookup bases(state.entries);
    OrderedLookup remote(w.remote);
    for (const auto& [path, entry] : w.local) {
      if (appeared_locally(path, bases, remote) && !within_any(path, w.shadowed) &&
          !within_any(path, w.kept_prefixes)) {
        appeared.emplace_back(path, entry);
      }
    }
  }

  // Folders that went elsewhere while their identity told nothing: a new
  // folder holding exactly what the vanished one held (the same names, each
  // file of its size and time or content) is that folder moved. A shared
  // name alone is no proof; an empty folder proves nothing.
  std::expected<void, SyncError> folders_by_content() {
    std::size_t gone_folders = 0, new_folders = 0;
    for (const auto& [p, b] : vanished) gone_folders += b.dir ? 1 : 0;
    for (const auto& [q, l] : appeared) new_folders += l.dir ? 1 : 0;
    // A file of the folder's base moved out of it: its content at a new
    // place outside any folder that matched (hashed only when the size fits).
    // A folder of it moved out: a new folder outside that holds all of it.
    std::function<bool(const std::string&, const Base&)> moved_out = [&](const std::string& key,
                                                                          const Base& child) {
      for (const auto& [q, l] : appeared) {
        if (l.dir != child.dir || (!l.dir && l.size != child.size)) continue;
        if (l.dir) {
          if (folder_holds_all(w, key, q, moved_out)) return true;
          continue;
        }
        const auto hashed = file_hash(w.root, l.disk_path(q), w.hashes);
        if (hashed && hashed->sha == child.sha) return true;
      }
      return false;
    };
    std::vector<Pairing> pairings;
    std::set<std::string_view> given;
    if (gone_folders > 0 && gone_folders <= kMaxGoneFolders && new_folders <= kMaxNewFolders) {
      for (const auto& [vanished_at, b] : vanished) {
        if (!b.dir) continue;
        const auto at = unpaired(vanished_at);
        if (!at) continue;
        for (const auto& [q, l] : appeared) {
          if (!l.dir || given.contains(q) || !still_new(q) || within_any(q, moved) ||
              !folder_holds_all(w, *at, q, moved_out)) {
            continue;
          }
          given.insert(q);
          pairings.push_back(Pairing{b.id, q});
          break;
        }
      }
    }
    // Folders swapped or rotated while their identity told nothing: a folder
    // at a synced folder's place, holding not what that one held but all
    // that another synced folder held (which left its place or holds
    // something else now), is that other folder. Looked for only in folders
    // whose files changed or left.
    std::set<std::string> parents;
    for (const auto* list : {&hints.edited, &hints.taken, &hints.left}) {
      for (const auto& h : *list) {
        if (const std::string_view parent = parent_path(now_at(h)); !parent.empty()) parents.emplace(parent);
      }
    }
    std::vector<std::string> unsettled;  // folders at their bases' places holding something else
    for (const auto& x : parents) {
      if (unsettled.size() >= kMaxGoneFolders) break;
      const auto l = w.local.find(x);
      const auto b = state.entries.find(x);
      if (l == w.local.end() || b == state.entries.end() || !l->second.dir || !b->second.dir ||
          provable(l->second, b->second) || moved.contains(x) || within_any(x, w.shadowed)) {
        continue;
      }
      if (!folder_holds_all(w, x, x, moved_out)) unsettled.push_back(x);
    }
    // A folder and a file that traded places: a folder at a synced file's
    // place, and a synced folder whose place holds a file now.
    std::vector<std::string> onto_files, left_for_files;
    for (const auto& t : hints.taken) {
      const std::string x = now_at(t);
      const auto l = w.local.find(x);
      const auto b = state.entries.find(x);
      if (l == w.local.end() || b == state.entries.end() || l->second.dir == b->second.dir ||
          provable(l->second, b->second) || moved.contains(x) || within_any(x, w.shadowed)) {
        continue;
      }
      if (onto_files.size() + left_for_files.size() >= kMaxGoneFolders) break;
      (l->second.dir ? onto_files : left_for_files).push_back(x);
    }
    std::set<std::string> paired;
    for (const auto& pairing : pairings) paired.insert(pairing.id);
    // Where a folder of a swap can be: a place holding something else, or
    // a new one (the other's base set aside by a round that stopped).
    std::vector<std::string> places = unsettled;
    places.insert(places.end(), onto_files.begin(), onto_files.end());
    if ((!unsettled.empty() || !left_for_files.empty()) && new_folders <= kMaxNewFolders) {
      for (const auto& [q, l] : appeared) {
        if (l.dir && still_new(q) && !within_any(q, moved) && !given.contains(q)) places.push_back(q);
      }
    }
    // A folder never goes into itself, nor takes the place of one it holds:
    // a new folder inside it holding a file of its name is no proof.
    const auto apart = [](const std::string& a, const std::string& b) {
      return !is_same_or_under(a, b) && !is_same_or_under(b, a);
    };
    for (const auto& x : places) {
      std::vector<std::string> holders;
      for (const auto& q : unsettled) {
        if (apart(q, x) && folder_holds_all(w, q, x, moved_out)) holders.push_back(q);
      }
      for (const auto& [vanished_at, b] : vanished) {
        const auto at = b.dir && !paired.contains(b.id) ? unpaired(vanished_at) : std::nullopt;
        if (at && apart(*at, x) && !w.local.contains(*at) && folder_holds_all(w, *at, x, moved_out)) {
          holders.push_back(*at);
        }
      }
      for (const auto& q : left_for_files) {
        if (apart(q, x) && folder_holds_all(w, q, x, moved_out)) holders.push_back(q);
      }
      if (holders.size() != 1 || folder_keeps_its_own(w, x, holders.front())) continue;
      const auto there = state.entries.find(x);
      const Pairing pairing{state.entries.at(holders.front()).id, x, there != state.entries.end()};
      // Onto a file's place, or away from a place a file holds now: carried
      // with the files found by content, one of which may be that file
      // going where this folder was (or coming from where it goes).
      const bool with_a_file =
          (there != state.entries.end() && !there->second.dir) ||
          std::find(left_for_files.begin(), left_for_files.end(), holders.front()) != left_for_files.end();
      (with_a_file ? with_files : pairings).push_back(pairing);
    }
    // Paired first, then carried shallowest destination first, so that a
    // folder moved into one that moved too finds that one's node there,
    // never a folder made for it.
    const auto shallowest_first = [](const Pairing& a, const Pairing& b) {
      return std::count(a.to.begin(), a.to.end(), '/') < std::count(b.to.begin(), b.to.end(), '/');
    };
    // A folder moved into one that goes onto a file's place goes with it,
    // after it: sent before, it would find no folder there and have one made.
    const auto into_a_file_place = std::stable_partition(pairings.begin(), pairings.end(), [&](const Pairing& p) {
      return std::none_of(with_files.begin(), with_files.end(),
                          [&](const Pairing& f) { return is_same_or_under(p.to, f.to); });
    });
    with_files.insert(with_files.end(), into_a_file_place, pairings.end());
    pairings.erase(into_a_file_place, pairings.end());
    std::stable_sort(pairings.begin(), pairings.end(), shallowest_first);
    std::stable_sort(with_files.begin(), with_files.end(), shallowest_first);
    if (auto done = carry_pairings(pairings); !done) return std::unexpected(done.error());
    return {};
  }

  // Files whose identity told nothing, edited at their places: one that now
  // holds exactly the content another synced file held, while that one left
  // its place or holds something else now, is that file (a swap, a rename
  // over another, a rotation). Its own node goes where its content went, or
  // to the trash with the other deletions.
  std::expected<void, SyncError> files_by_content() {
    if (hints.edited.empty() && hints.taken.empty() && set_aside.empty() && w.emptied_by_server_moves.empty() &&
        !carried_folders()) {
      return {};
    }
    std::vector<HeldContent> edited;
    for (const auto& p0 : hints.edited) {
      const std::string p = now_at(p0);
      if (moved.contains(p)) continue;
      const auto l = w.local.find(p);
      const auto b = state.entries.find(p);
      const auto r = w.remote.find(p);
      // The server may have edited the node since: the edit then follows
      // the content it was made to. A place the server no longer has (the
      // node deleted there, or by a round that stopped) is free for it.
      if (l == w.local.end() || b == state.entries.end() || l->second.dir || b->second.dir ||
          (r != w.remote.end() && r->second->id != b->second.id)) {
        continue;
      }
      auto hashed = file_hash(w.root, l->second.disk_path(p), w.hashes);
      if (!hashed) return std::unexpected(hashed.error());
      if (hashed->sha != b->second.sha) edited.push_back(HeldContent{p, hashed->sha});
    }
    if (auto done = look_at_new_identities(edited); !done) return done;
    // The contents that left their places, by hash: bases whose file is
    // gone, edited into something else, or whose node a stopped round set
    // aside. Those but the gone ones may also have gone to a new place.
    std::vector<LeftContent> left_content;
    std::set<std::uint64_t> sizes_left;  // of the edited and set-aside ones
    for (const auto& e : edited) {
      const Base& b = state.entries.at(e.key);
      left_content.push_back(LeftContent{e.key, std::string(b.sha.text())});
      sizes_left.insert(b.size);
    }
    // A file and a folder that traded places: a file where a synced folder
    // was may be another synced file, and a synced file whose place holds a
    // folder now went somewhere.
    for (const auto& p0 : hints.taken) {
      const std::string p = now_at(p0);
      const auto l = w.local.find(p);
      const auto b = state.entries.find(p);
      const auto r = w.remote.find(p);
      if (moved.contains(p) || l == w.local.end() || b == state.entries.end() || l->second.dir == b->second.dir ||
          provable(l->second, b->second) || within_any(p, w.shadowed) ||
          (r != w.remote.end() && r->second->id != b->second.id)) {
        continue;
      }
      if (l->second.dir) {
        left_content.push_back(LeftContent{p, std::string(b->second.sha.text())});
        sizes_left.insert(b->second.size);
        continue;
      }
      auto hashed = file_hash(w.root, l->second.disk_path(p), w.hashes);
      if (!hashed) return std::unexpected(hashed.error());
      edited.push_back(HeldContent{p, hashed->sha});
    }
    for (const auto& at : set_aside) {
      const auto b = state.entries.find(at);
      if (b == state.entries.end() || b->second.dir || w.local.contains(at)) continue;
      left_content.push_back(LeftContent{at, std::string(b->second.sha.text())});
      sizes_left.insert(b->second.size);
    }
    // A place a server move emptied this round lost its own content as
    // surely as an edited one did: the user moved that file before the
    // server's move took the other one out (a swap beside another device's
    // moves), maybe to a place the server gave another node, which only a
    // look by content at such places finds.
    const bool looking = !left_content.empty() || !edited.empty();
    for (const auto& p0 : hints.left) {
      const bool emptied = w.emptied_by_server_moves.contains(p0);
      if (!looking && !emptied) continue;
      if (const auto at = file_gone_with_its_node(p0)) {
        const Base& b = state.entries.at(*at);
        left_content.push_back(LeftContent{*at, std::string(b.sha.text())});
        if (emptied) sizes_left.insert(b.size);
      }
    }
    if (!sizes_left.empty()) {
      if (appeared.empty()) list_appeared();
      for (const auto& [q, l] : appeared) {
        if (l.dir || !sizes_left.contains(l.size) || !still_new(q)) continue;
        auto hashed = file_hash(w.root, l.disk_path(q), w.hashes);
        if (!hashed) return std::unexpected(hashed.error());
        edited.push_back(HeldContent{q, hashed->sha});
      }
    }
    if (!sizes_left.empty()) {
      auto taken = server_taken_places(sizes_left);
      if (!taken) return std::unexpected(taken.error());
      edited.insert(edited.end(), taken->begin(), taken->end());
    }
    // New places among them were taken only while still new.
    std::vector<Pairing> swaps = with_files;
    std::vector<PlannedMove> by_content;
    for (auto& [from, to] : pair_by_content(left_content, edited)) {
      by_content.push_back(PlannedMove{state.entries.at(from).id, from, std::move(to)});
    }
    std::map<std::string, std::string> went;  // base key -> its node
    for (auto& key : contents_gone_elsewhere(left_content, edited)) {
      const std::string id = state.entries.at(key).id;
      went.emplace(std::move(key), id);
    }
    const std::vector<PlannedMove> proposed = by_content;
    std::vector<PlannedMove> refused;
    for (const auto& m : checked(std::move(by_content), &refused)) {
      swaps.push_back(Pairing{m.id, m.to, true});
    }
    if (auto done = carry_pairings(swaps); !done) return std::unexpected(done.error());
    if (auto done = kept_beside_server_places(proposed, refused); !done) return done;
    log_refused_finds(refused);
    // Its content went elsewhere and its node did not follow (the place is
    // the server's node's, which base went there cannot be told, or the
    // server would not take the move): what stands at its place is another
    // file (a deletion and a new item, every byte kept).
    for (const auto& [key, id] : went) {
      const auto b = state.entries.find(key);
      if (b != state.entries.end() && b->second.id == id && w.local.contains(key) && !moved.contains(key) &&
          !within_any(key, w.kept_prefixes)) {
        w.left_their_places.insert(key);
      }
    }
    return {};
  }

  // An item found for a node that the check refused, standing where no base
  // is, goes up as a new item: the log names the check as the rule. One
  // refused there but kept as a conflict copy (kept_beside_server_places)
  // is logged as that.
  void log_refused_finds(const std::vector<PlannedMove>& refused) {
    for (const auto& m : refused) {
      const auto l = w.local.find(m.to);
      if (l == w.local.end() || state.entries.contains(m.to) || w.remote.contains(m.to) || !logged_new.insert(m.to).second) {
        continue;
      }
      log_file_act(FileAct::SentAsNew, "move_check", l->second.disk_path(m.to));
    }
  }

  // A file at a base's place (as folders carried so far left it) whose
  // identity is new, no looked base's: a new identity proves only that the
  // item is new, never which synced file it holds (a tree copied and the
  // original removed gives every item one, a swap in it included). It is
  // looked for by content as an edited file whose identity tells nothing
  // is: what it holds may be another base's, and its base's content may be
  // elsewhere. Unread where its base's node moved on the server (the server's
  // move is decided by its own look) or the base's item is still somewhere.
  std::expected<void, SyncError> look_at_new_identities(std::vector<HeldContent>& edited) {
    if (!looked_identities) return {};
    // Sorted and each once, as a set would give them, without a node each.
    std::vector<std::string> places;
    places.reserve(hints.left.size() + hints.taken.size());
    for (const auto* list : {&hints.left, &hints.taken}) {
      for (const auto& p0 : *list) places.push_back(now_at(p0));
    }
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    for (const auto& p : places) {
      // Its own identity at its place (every file a folder's rename took
      // along) is told first, before the looks that cost more.
      const auto l = w.local.find(p);
      if (l == w.local.end() || l->second.dir) continue;
      const auto b = state.entries.find(p);
      if (b == state.entries.end() || b->second.dir || key_of(l->second) == key_of(b->second) ||
          !provable(l->second, b->second) || moved.contains(p) || looked_identities->held_by_a_base(l->second) ||
          looked_identities->item_of(b->second) != nullptr || within_any(p, w.shadowed) ||
          within_any(p, w.kept_prefixes)) {
        continue;
      }
      const auto r = w.remote.find(p);
      if (r == w.remote.end() || r->second->id != b->second.id) continue;
      auto hashed = file_hash(w.root, l->second.disk_path(p), w.hashes);
      if (!hashed) return std::unexpected(hashed.error());
      if (hashed->sha != b->second.sha) edited.push_back(HeldContent{p, hashed->sha});
    }
    return {};
  }

  // A content found at a place the check refused only because the server
  // gave that place to another node (the user's swap or rename over, beside
  // another device's move onto that place): the item is kept as a conflict
  // copy beside that place, as reconciliation would keep it, and its own
  // node goes with it under that name, its history kept. Uploaded as a new
  // node instead, its bytes would live twice (in the copy, and in the node
  // left at its old place), and a later save at either place could not be
  // told from an edit of the other. The copy is read again once renamed:
  // the node takes only the bytes it held, and anything saved since stays a
  // new item.
  std::expected<void, SyncError> kept_beside_server_places(const std::vector<PlannedMove>& proposed,
                                                           const std::vector<PlannedMove>& refused) {
    if (refused.empty()) return {};
    // Claimed before this takes any item out of the local tree, where the
    // riders' places are read from.
    MoveClaims& claims_now = all_claims();
    std::unordered_map<std::string_view, int> per_node, per_place;
    for (const auto& m : proposed) {
      ++per_node[m.id];
      ++per_place[m.to];
    }
    for (const auto& m : refused) {
      if (!server_taken.contains(m.to) || per_node[m.id] > 1 || per_place[m.to] > 1 || claims_now.node_claimed(m.id) ||
          moved.contains(m.from) || moved.contains(m.to) || within_any(m.to, w.shadowed) ||
          within_any(m.to, w.twins) || within_any(m.from, w.kept_prefixes) || within_any(m.to, w.kept_prefixes)) {
        continue;
      }
      const auto b = state.entries.find(m.from);
      const auto l = w.local.find(m.to);
      const auto r = w.remote.find(m.to);
      const auto at = where.find(m.id);
      // The server's node there holding these very bytes is as good as the
      // item: reconciliation records them as its.
      if (b == state.entries.end() || b->second.id != m.id || b->second.dir || l == w.local.end() || l->second.dir ||
          r == w.remote.end() || r->second->id == m.id || r->second->sha256 == b->second.sha ||
          !at || *at != m.from) {
        continue;
      }
      const Base base = b->second;
      const LocalEntry item = l->second;
      const auto copy = free_copy_place(m.to, last_component(item.disk_path(m.to)));
      if (!copy || !same_item_as_walked(w.root, m.to, item)) continue;
      const auto& [name, key] = *copy;
      const std::string disk = join_rel(disk_parent(m.to, w.local), name);
      if (auto renamed = w.root.rename_new(item.disk_path(m.to), disk); !renamed) {
        if (renamed.error().code == ENOENT || renamed.error().code == EEXIST) continue;
        return std::unexpected(sync_error_from_io(renamed.error()));
      }
      log_file_act(FileAct::KeptAsCopy, "kept_beside_server_places", item.disk_path(m.to), disk);
      w.local.erase(m.to);
      w.stats.conflicts.push_back(name);
      auto hashed = file_hash(w.root, disk, w.hashes);
      if (!hashed) return std::unexpected(hashed.error());
      const FileIdentity& seen = hashed->seen;
      w.local.insert_or_assign(key,
                               LocalEntry{disk_spelling_for(key, disk), seen.size, seen.mtime, false, false, seen.ino,
                                          seen.birth});
      if (hashed->sha != base.sha) continue;
      auto sent = send(m.id, m.from, key, name);
      if (!sent) return std::unexpected(sent.error());
      if (!*sent) continue;
      follow_node(m.id, m.from, key, **sent, name);
      record_file_base(state, key, m.id, base.sha, seen);
      claims_now.claim(m.id, key);
      ++w.stats.moved;
      moved.insert(m.from);
      moved.insert(key);
    }
    return {};
  }

  // Files whose identity told nothing: the same content at a new place is
  // the file moved (its content, never a name, is the proof); a server edit
  // made meanwhile then comes down into it there.
  std::expected<void, SyncError> left_files_by_content() {
    std::vector<std::pair<std::string, Base>> left_files;
    for (const auto& p0 : hints.left) {
      if (const auto at = file_gone_with_its_node(p0)) left_files.emplace_back(*at, state.entries.at(*at));
    }
    if (!left_files.empty() && appeared.empty()) list_appeared();
    // Each gone file's one new place of its content; a content at two new
    // places (copies) moves no node.
    std::vector<PlannedMove> found;
    std::map<std::string, HashedFile> seen;
    if (!left_files.empty()) {
      NewFilesByContent new_files(appeared, [this](const std::string& q) { return still_new(q); });
      for (const auto& [p, b] : left_files) {
        if (!state.entries.contains(p) || state.entries.at(p).id != b.id || w.local.contains(p)) continue;
        auto places = new_files.places(w.root, w.hashes, b.size, b.sha);
        if (!places) return std::unexpected(places.error());
        for (const std::size_t i : *places) seen.insert_or_assign(new_files.key(i), new_files.hashed(i));
        if (places->size() == 1) found.push_back(PlannedMove{b.id, p, new_files.key(places->front())});
      }
    }
    for (const auto& m : checked(std::move(found))) {
      const std::string& p = m.from;
      const std::string& q = m.to;
      const Base b = state.entries.at(p);
      const LocalEntry& l = w.local.at(q);
      const std::string disk_name(last_component(l.disk_path(q)));
      auto sent = send(b.id, p, q, disk_name);
      if (!sent) return std::unexpected(sent.error());
      if (!*sent) continue;
      ++w.stats.moved;
      state.entries.erase(p);
      if (auto t = state.tree.find(b.id); t != state.tree.end()) {
        t->second.parent_id = **sent;
        t->second.name = disk_name;
      }
      if (auto r = w.remote.find(p); r != w.remote.end()) {
        const RNode* node = r->second;
        w.remote.erase(r);
        if (const auto there = w.remote.find(q); there != w.remote.end()) where.keep(there->second->id, q);
        where.put(node->id, *w.remote.insert_or_assign(q, node).first);
      }
      record_file_base(w.ctx.state, q, b.id, b.sha, seen.at(q).seen);
      moved.insert(q);
    }
    return {};
  }

  // Folders whose nodes followed them: a server move inside one waited for
  // it, and is carried once the paths agree.
  bool carried_folders() const { return !carried.empty(); }

 private:
  enum class Carry { Done, Skipped, Later, Refused };
  struct Sent {
    std::string id, from, to;
    std::string name;  // the node's name before
    bool counted = false;
    bool dir = false;
  };
  // A node found by what its item holds goes up while it is still at its
  // base and the item at the place found.
  struct Pairing {
    std::string id;
    std::string to;
    bool onto_synced = false;  // the place of another synced item (a swap)
  };

  std::string now_at(const std::string& p) const { return carried.now_at(p); }

  // A conflict copy's free place beside q: a move to a taken name would
  // wait on it in every round of the minute, and for good where time stands.
  std::optional<std::pair<std::string, std::string>> free_copy_place(const std::string& q,
                                                                     std::string_view name) const {
    return free_conflict_place(w, q, name);
  }

  // The server's folder for the key's parent; a folder new here that the
  // key was moved into is made there first (and those above it), as
  // reconciliation would make it, so that the move can be sent.
  std::expected<std::optional<std::string>, SyncError> remote_parent_made(std::string_view q) {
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
  }

  std::expected<std::optional<std::string>, SyncError> send(const std::string& id, const std::string& p,
                                                            const std::string& q, const std::string& disk_name) {
    auto made = remote_parent_made(q);
    if (!made) return std::unexpected(made.error());
    const auto& parent_id = *made;
    if (!parent_id) return std::optional<std::string>();
    std::optional<std::string> new_parent, new_name;
    if (parent_path(p) != parent_path(q)) new_parent = *parent_id;
    if (last_component(p) != last_component(q)) new_name = disk_name;
    // Known to the next start even if this round's state is never saved.
    if (!note_sent_move(w, id, p, q)) return std::optional<std::string>();
    // Only a ring's own step gives a node a set-aside name; every other
    // request refuses one (own_names.hpp).
    const bool ring_step = std::any_of(ring_aside.begin(), ring_aside.end(), [&](const auto& a) { return a.first == id; });
    auto r = new_name && ring_step && is_set_aside_name(*new_name)
                 ? set_node_aside(w.ctx.session, id, new_parent, *new_name)
                 : update_remote_node(w.ctx.session, id, new_parent, new_name);
    if (!r) {
      if (is_fatal(r.error(), false)) return std::unexpected(SyncError::from_tarsel(r.error()));
      return std::optional<std::string>();
    }
    return parent_id;
  }

  // The server's node at p is at q now, with all below it: the bases, the
  // remote map, the tree and the held paths follow.
  void follow_node(const std::string& id, const std::string& p, const std::string& q, const std::string& parent_id,
                   const std::string& name) {
    // Bases at q whose nodes went away (deleted on the server, or there by a
    // round that stopped): what their files held still tells their bytes.
    for (const auto& key : keys_under(state.entries, q)) w.replaced_bases.emplace_back(key, state.entries.at(key));
    rekey_entries(state.entries, p, q);
    // Each node keeps its entry, now under its new key: only a node made
    // this round (placed once it moves, as a node is where it was last
    // moved to) or one that took another's entry changes its place here.
    const bool all_placed = where.size() == w.remote.size();
    rekey_under(w.remote, p, q, [&](const RemotePathMap::value_type& e, const RNode* const* before) {
      if (before != nullptr) {
        where.keep((*before)->id, e.first);
        where.put(e.second->id, e);
      } else if (!all_placed && !where.find(e.second->id)) {
        where.put(e.second->id, e);
      }
    });
    // A held item inside went along with its folder, and stays held there.
    const std::string below = p + "/";
    const auto first = w.shadowed.lower_bound(below);
    auto last = first;
    while (last != w.shadowed.end() && last->starts_with(below)) ++last;
    std::vector<std::string> held(first, last);
    w.shadowed.erase(first, last);
    for (const auto& key : held) {
      w.shadowed.insert(q + key.substr(p.size()));
      if (w.held_listed.erase(key) != 0) w.held_listed.insert(q + key.substr(p.size()));
    }
    if (auto t = state.tree.find(id); t != state.tree.end()) {
      t->second.parent_id = parent_id;
      t->second.name = name;
    }
  }

  bool deletions_may_go(std::size_t more) {
    if (w.ctx.decision == DeleteDecision::Delete) return true;
    if (!deletions_seen) {
      std::size_t count = 0;
      OrderedLookup local(w.local);
      OrderedLookup remote(w.remote);
      for (const auto& [path, base] : state.entries) {
        if (!within_any(path, w.shadowed) && vanished_locally(path, base, local, remote)) ++count;
      }
      deletions_seen = count;
    }
    return *deletions_seen + more <= std::max(state.entries.size() / 4, kMinDeleteLimit);
  }

  // Sends the node at p to q under `name`, recording the way back.
  std::expected<bool, SyncError> send_logged(const std::string& id, const std::string& p, const std::string& q,
                                            const std::string& name, bool counted, bool dir) {
    const auto t = state.tree.find(id);
    const std::string before = t != state.tree.end() ? t->second.name : std::string(last_component(p));
    auto sent = send(id, p, q, name);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return false;
    follow_node(id, p, q, **sent, name);
    log.push_back(Sent{id, p, q, before, counted, dir});
    if (counted) {
      ++w.stats.moved;
      moved.insert(q);
      moved.insert(p);
      if (dir) carried.emplace_back(p, q);
    }
    return true;
  }

  // Takes back what the chain sent, last first, as far as the server lets.
  void undo_chain() {
    while (!log.empty()) {
      const Sent s = log.back();
      auto back = send(s.id, s.to, s.from, s.name);
      if (!back || !*back) return;
      follow_node(s.id, s.to, s.from, **back, s.name);
      log.pop_back();
      if (!s.counted) continue;
      --w.stats.moved;
      moved.erase(s.to);
      moved.erase(s.from);
      if (s.dir && !carried.empty()) carried.pop_back();
    }
  }

  // The synced node at q whose item is gone (the user put another in its
  // place): deleted on the server under its own name, as the deletions
  // would, once nothing of it is still to move and the deletions may go.
  // Changed on the server since (an edit, or new content in a folder), it
  // is kept there under a conflict copy's name instead, and comes down so;
  // a version a stopped round brought here or sent is no such change.
  std::expected<bool, SyncError> delete_replaced(const RNode& other, const std::string& q) {
    if (!last_pass) return false;
    if (within_any(q, w.shadowed) || within_any(q, w.twins)) return false;
    const auto ob = state.entries.find(q);
    bool news = ob == state.entries.end() || ob->second.dir != other.is_folder();
    if (!news && other.is_folder()) {
      if (!w.hidden_holders) {
        w.hidden_holders = folders_with_hidden_nodes(state.tree, w.ctx.pair.remote_id, w.remote);
      }
      news = remote_subtree_changed(state.entries, q, w.remote) || w.hidden_holders->contains(other.id);
    } else if (!news) {
      const auto noted = w.versions_of_a_stopped_round.find(other.id);
      const bool brought_here = noted != w.versions_of_a_stopped_round.end() && noted->second == other.sha256;
      news = other.sha256 != ob->second.sha && !brought_here;
    }
    if (news) {
      const auto copy = free_copy_place(q, other.name);
      if (!copy) return false;
      const auto& [name, to] = *copy;
      auto sent = send_logged(other.id, q, to, name, false, other.is_folder());
      if (!sent) return std::unexpected(sent.error());
      if (*sent) chain_conflicts.push_back(name);
      return *sent;
    }
    if (!deletions_may_go(replaced + 1)) return false;
    if (other.is_folder()) {
      for (const auto& [id, to] : pending) {
        const auto at = where.find(id);
        if (at && is_same_or_under(*at, q)) return false;
      }
      for (const auto& id : given_up) {
        const auto at = where.find(id);
        if (at && is_same_or_under(*at, q)) return false;
      }
      // Riders not on their own: waiting ones are pending, carried ones
      // given up.
      for (const auto& r : riders) {
        if (r.state == Rider::State::Own) continue;
        const auto at = where.find(r.id);
        if (at && is_same_or_under(*at, q)) return false;
      }
    }
    auto done = delete_remote_node(w.ctx.session, other.id);
    if (!done) {
      if (is_fatal(done.error(), false)) return std::unexpected(SyncError::from_tarsel(done.error()));
      return false;
    }
    ++replaced;
    ++w.stats.deleted_remote;
    // What the replaced files held still tells their bytes this round: a
    // file holding them elsewhere (the user moved it where its node could
    // not follow) is never another node's version.
    for (const auto& key : keys_under(state.entries, q)) w.replaced_bases.emplace_back(key, state.entries.at(key));
    forget_base_subtree(state.entries, q);
    for (const auto& key : keys_under(w.remote, q)) {
      where.erase(w.remote.at(key)->id);
      w.remote.erase(key);
    }
    return true;
  }

  std::expected<Carry, SyncError> carry_node(const std::string& id) {
    auto f = pending.find(id);
    if (f == pending.end()) {
      if (Rider* r = rider_of(id)) {
        if (r->state == Rider::State::Carried) return Carry::Skipped;
        make_own(*r);
        f = pending.find(id);
      }
    }
    if (f == pending.end()) {
      if (skipped.contains(id)) return Carry::Skipped;
      return given_up.contains(id) ? Carry::Refused : Carry::Done;
    }
    const std::string q = f->second;
    const auto r0 = where.find(id);
    const auto l = w.local.find(q);
    const auto settle = [&](Carry c) {
      pending.erase(id);
      if (c != Carry::Done) given_up.insert(id);
      if (c == Carry::Skipped) skipped.insert(id);
      busy.erase(id);
      return c;
    };
    if (!r0 || l == w.local.end()) return settle(Carry::Skipped);
    // Never into a held place (a folder carried before may have taken one
    // along): the item waits there, its node where it is.
    if (within_any(q, w.shadowed) || within_any(q, w.twins)) return settle(Carry::Skipped);
    {
      const std::string p(*r0);
      const auto b = state.entries.find(p);
      if (p == q || b == state.entries.end() || b->second.id != id) return settle(Carry::Skipped);
      touched.push_back(p);
      touched.push_back(q);
      if (within_any(p, w.kept_prefixes) || within_any(q, w.kept_prefixes)) return settle(Carry::Refused);
    }
    busy.insert(id);
    bool displaced = false;
    if (const auto r = w.remote.find(q); r != w.remote.end()) {
      const RNode* other = r->second;
      const auto ob = state.entries.find(q);
      // New on the server: reconciliation keeps both.
      if (ob == state.entries.end() || ob->second.id != other->id) return settle(Carry::Skipped);
      displaced = true;
      if (busy.contains(other->id)) {
        // The ring closes here: the node at q, whose own move waits for this
        // one, stands aside meanwhile.
        const std::string name = set_aside_name(other->name);
        const std::string aside = join_rel(parent_path(q), nfc_name(name));
        if (w.remote.contains(aside) || state.entries.contains(aside)) return settle(Carry::Refused);
        ring_aside.emplace_back(other->id, q);
        auto sent = send_logged(other->id, q, aside, name, false, ob->second.dir);
        if (!sent) return std::unexpected(sent.error());
        if (!*sent) return settle(Carry::Refused);
      } else if (pending.contains(other->id) || given_up.contains(other->id) || rider_of(other->id) != nullptr) {
        auto sub = carry_node(other->id);
        if (!sub) return std::unexpected(sub.error());
        if (*sub == Carry::Later) {
          busy.erase(id);
          return Carry::Later;
        }
        // The node at q is not to move at all (the server put another node
        // where its item went, say): nothing of this chain was sent, and
        // nothing of it will be in a later round either, so its places go
        // to reconciliation now rather than wait for good.
        if (*sub == Carry::Skipped && log.empty()) return settle(Carry::Skipped);
        if (*sub != Carry::Done) return settle(Carry::Refused);
      } else {
        if (!last_pass) {
          busy.erase(id);
          return Carry::Later;
        }
        auto gone = delete_replaced(*other, q);
        if (!gone) return std::unexpected(gone.error());
        if (!*gone) return settle(Carry::Refused);
      }
      if (w.remote.contains(q)) return settle(Carry::Refused);
    }
    const std::string p(where.at(id));
    const std::string disk_name(last_component(l->second.disk_path(q)));
    auto sent = send_logged(id, p, q, disk_name, true, l->second.dir);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return settle(displaced || !log.empty() ? Carry::Refused : Carry::Skipped);
    return settle(Carry::Done);
  }

  // One chain from the item's node on; what it could not finish is taken
  // back, and its places wait.
  std::expected<void, SyncError> carry_chain(const std::string& id) {
    log.clear();
    touched.clear();
    busy.clear();
    chain_conflicts.clear();
    ring_aside.clear();
    auto out = carry_node(id);
    if (out && *out != Carry::Refused) {
      w.stats.conflicts.insert(w.stats.conflicts.end(), chain_conflicts.begin(), chain_conflicts.end());
      return {};
    }
    undo_chain();
    name_set_aside_again();
    if (!out) return std::unexpected(out.error());
    for (const auto& path : touched) w.kept_prefixes.insert(path);
    return {};
  }

  // A node this chain set aside that the take-back could not bring home
  // (the server took a place of the ring meanwhile) gets a name of its own
  // all the same: its place when the server has it free, else a conflict
  // copy's name beside it, never a set-aside name past the round. A node
  // the server deleted meanwhile has no name to change.
  void name_set_aside_again() {
    for (const auto& [id, place] : ring_aside) {
      const auto at = where.find(id);
      if (!at || !within_aside(*at)) continue;
      std::string to = place;
      std::string name = disk_name_of(place, std::string(last_component(place)));
      if (w.remote.contains(place)) {
        const auto copy = free_copy_place(place, name);
        if (!copy) continue;
        std::tie(name, to) = *copy;
      }
      const std::string from(*at);
      auto back = send(id, from, to, name);
      if (!back || !*back) continue;
      follow_node(id, from, to, **back, name);
      if (to != place) chain_conflicts.push_back(name);
      std::erase_if(log, [&](const Sent& sent) { return sent.id == id; });
    }
    w.stats.conflicts.insert(w.stats.conflicts.end(), chain_conflicts.begin(), chain_conflicts.end());
  }

  // The name a node had at `place` before it was set aside, as the log
  // kept it.
  std::string disk_name_of(const std::string& place, const std::string& fallback) const {
    for (const auto& sent : log) {
      if (sent.from == place && within_aside(sent.to)) return sent.name;
    }
    return fallback;
  }

  // Nodes found by what their items hold go up as chains too, so that a
  // swap found this way is one ring, taken back whole when refused.
  std::expected<void, SyncError> carry_found(const std::vector<std::pair<std::string, std::string>>& list) {
    for (const auto& [id, to] : list) pending.insert_or_assign(id, to);
    for (const bool last : {false, true}) {
      last_pass = last;
      for (const auto& [id, to] : list) {
        if (!pending.contains(id)) continue;
        if (auto done = carry_chain(id); !done) return std::unexpected(done.error());
      }
    }
    return {};
  }

  // The server's moves join the plan before the user's are checked: a node
  // the server moved away from its base's place (not set aside by a round of
  // this device) claims the place the server gave it, so that no find of
  // the user's gives it another item, nor that place another node.
  void claim_server_moves() {
    for (const auto& p : hints.astray) {
      const Base& b = state.entries.at(p);
      const auto r = where.find(b.id);
      if (!r || *r == p || is_aside_of(*r, p) || within_aside(*r)) continue;
      const std::string at(*r);
      claims.claim(b.id, at);
      server_moved.insert(b.id);
      server_taken.insert(at);
    }
  }

  // Files at places where the server holds a node other than their base's
  // (a node new there, or one the server moved there), of a size a content
  // that left its place had, with what they hold: the server's node claims
  // each such place, so that a synced node never goes to it (the check
  // refuses it). A base put there only by a stopped round's note of a node
  // it made counts as none: that round took the file for a new one, maybe
  // because it held the bytes of a synced file that left its place (its
  // node could not follow), and what stands at that synced place must stay
  // another file now as it was then, never a version of that node.
  std::expected<std::vector<HeldContent>, SyncError> server_taken_places(const std::set<std::uint64_t>& sizes) {
    std::vector<HeldContent> out;
    OrderedLookup bases(state.entries);
    OrderedLookup remote(w.remote);
    for (const auto& [q, l] : w.local) {
      if (l.dir || !sizes.contains(l.size) || within_any(q, w.shadowed) || moved.contains(q)) continue;
      const auto r = remote.find(q);
      if (r == w.remote.end()) continue;
      if (const auto b = bases.find(q);
          b != state.entries.end() && b->second.id == r->second->id && !w.made_by_a_stopped_round.contains(q)) {
        continue;
      }
      auto hashed = file_hash(w.root, l.disk_path(q), w.hashes);
      if (!hashed) return std::unexpected(hashed.error());
      all_claims().claim(r->second->id, q);
      server_taken.insert(q);
      out.push_back(HeldContent{q, hashed->sha});
    }
    return out;
  }

  // Still new here: a folder moved before may have brought a base to it.
  bool still_new(const std::string& q) const {
    return !moved.contains(q) && !state.entries.contains(q) && !w.remote.contains(q);
  }

  std::expected<void, SyncError> carry_pairings(const std::vector<Pairing>& pairings) {
    std::vector<std::pair<std::string, std::string>> to_carry;
    for (const auto& pairing : pairings) {
      const auto r = where.find(pairing.id);
      if (!r) continue;
      const std::string p(*r);
      const auto b = state.entries.find(p);
      if (p == pairing.to || b == state.entries.end() || b->second.id != pairing.id ||
          !w.local.contains(pairing.to) || (!pairing.onto_synced && !still_new(pairing.to))) {
        continue;
      }
      to_carry.emplace_back(pairing.id, pairing.to);
      // A new place only: a swap leaves no place empty, so content tells it
      // from a copy; a folder gone and a new one holding it may be either.
      if (!pairing.onto_synced) w.found_by_content.insert(pairing.to);
    }
    return carry_found(to_carry);
  }

  // Where a vanished item's base is now, when it is still to be paired.
  std::optional<std::string> unpaired(const std::string& p) const {
    const std::string at = now_at(p);
    if (at == p) {
      if (within_any(p, moved)) return std::nullopt;
    } else if (w.local.contains(at)) {
      return std::nullopt;
    }
    if (!state.entries.contains(at)) return std::nullopt;
    return at;
  }

  // A synced file gone from its place (as folders carried so far left it),
  // its node still there on the server.
  std::optional<std::string> file_gone_with_its_node(const std::string& p0) const {
    const auto at = unpaired(p0);
    if (!at || w.local.contains(*at)) return std::nullopt;
    const auto b = state.entries.find(*at);
    const auto r = w.remote.find(*at);
    if (b == state.entries.end() || b->second.dir || r == w.remote.end() || r->second->id != b->second.id) {
      return std::nullopt;
    }
    return at;
  }

  RoundWork& w;
  PairState& state;
  const MoveHints& hints;
  PathSet moved;
  // The folder moves carried so far, in order: an item that was in one
  // is at its new place below it now, and may have moved on from there.
  FolderMoves carried;
  // Node id -> its path in the remote map, kept as nodes move below.
  NodePlaces where;
  // The round's deletions may go ahead as the guard will judge them, with
  // `more` deletions besides those the scan shows (judged once, before any
  // move is carried, so it counts moved items as deleted: it errs towards
  // waiting).
  std::optional<std::size_t> deletions_seen;
  // Items whose node is to follow them, by node id: where the item is.
  // Carried in chains: a node whose place another item took waits until
  // that one's node has left it, so a node is set aside only where the
  // moves close a ring (a swap, a rotation), and a node whose item is gone
  // is deleted under its own name before another takes its place. A chain
  // is sent whole or not at all: when the server refuses a step, the steps
  // sent before are taken back at once, and every place of the chain waits
  // for the next round as it is, so that no node is ever left with a
  // set-aside name or given another item's bytes.
  std::unordered_map<std::string, std::string> pending;  // node id -> its item's place
  // The riders, in the order found.
  std::vector<Rider> riders;
  std::optional<std::unordered_map<std::string_view, std::size_t>> rider_by_id;
  bool riders_claimed = true;
  std::unordered_set<std::string> given_up;
  std::unordered_set<std::string> skipped;  // of those, not to move at all
  std::unordered_set<std::string> busy;  // the chain being carried
  // Nodes this chain set aside, by id, with the place each stood at: the
  // only nodes a set-aside name is sent for, and each has a name of its own
  // again when the chain ends, whatever the server did meanwhile.
  std::vector<std::pair<std::string, std::string>> ring_aside;
  std::vector<Sent> log;
  std::vector<std::string> touched;
  std::vector<std::string> chain_conflicts;
  bool last_pass = false;
  std::size_t replaced = 0;
  // Bases that followed their nodes set aside by a round that stopped.
  std::vector<std::string> set_aside;
  // The identities of the bases that left their places (by_identity's find),
  // for the look at new identities by content.
  std::optional<IdentityIndex> looked_identities;
  // Places logged as going up new for a refused find, each once.
  std::set<std::string> logged_new;
  // Which node goes to which item, over every find below.
  MoveClaims claims;
  std::vector<std::pair<std::string, Base>> vanished;
  std::vector<std::pair<std::string, LocalEntry>> appeared;
  // Folders found onto a synced file's place, carried with the files.
  std::vector<Pairing> with_files;
  // Places the server's nodes claim (new there, or moved there), and the
  // nodes the server moved.
  PathSet server_taken;
  std::unordered_set<std::string> server_moved;
};

}  // namespace

// Where nothing left its place or changed beyond what its identity vouches
// for, nothing moved: a round on an unchanged tree ends at the hints, having
// built nothing. Otherwise the stages run in turn, each carrying what it
// found and the check passed before the next looks: by identity where it
// lasts, then folders by what they hold, files by content where they hold
// another's, files by content at new places.
std::expected<void, SyncError> send_local_moves(RoundWork& w) {
  const MoveHints hints = find_move_hints(w.ctx.state.entries, w.local, w.remote, w.shadowed, w.twins, w.proof);
  const bool again = std::exchange(w.remote_moves_after_local, false);
  w.places_changed = !hints.empty();
  if (hints.empty()) {
    if (again) apply_remote_moves(w);
    return {};
  }
  LocalMoves moves(w, hints);
  if (auto done = moves.by_identity(); !done) return done;
  moves.list_vanished_and_appeared();
  if (auto done = moves.folders_by_content(); !done) return done;
  if (moves.carried_folders()) moves.list_appeared();
  if (auto done = moves.files_by_content(); !done) return done;
  if (auto done = moves.left_files_by_content(); !done) return done;
  if (again || moves.carried_folders()) apply_remote_moves(w);
  return {};
}

}  // namespace zelvane::sync
