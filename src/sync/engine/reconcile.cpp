#include "sync/engine/reconcile.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include "sync/engine/items.hpp"
#include "sync/engine/sent_moves.hpp"
#include "sync/engine/views.hpp"
#include "sync/local/act_log.hpp"
#include "sync/local/conflicts.hpp"
#include "sync/local/trash.hpp"
#include "sync/local/unicode.hpp"
#include "sync/pair/tree_paths.hpp"
#include "sync/remote/own_names.hpp"
#include "sync/remote/throttle.hpp"
#include "sync/remote/transfers.hpp"
#include "sync/remote/upload_slot.hpp"

namespace zelvane::sync {

namespace {

using Status = std::expected<void, SyncError>;

bool remote_changed(const RNode& r, const Base& b) {
  if (r.id != b.id || r.is_folder() != b.dir) return true;
  return !r.is_folder() && r.sha256 != b.sha;
}

Status upload_new_version(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r, const Base& b) {
  PairState& state = w.ctx.state;
  auto hashed = file_hash(w.root, l.disk_path(p), w.hashes);
  if (!hashed) return std::unexpected(hashed.error());
  if (!hashed->seen.same_file(l)) {
    // Saved again since the scan: the next round takes the new version.
    ++w.stats.skipped;
    return {};
  }
  const std::string& sha = hashed->sha;
  UploadSlot slot(pending_upload_for(state, p));
  UploadRequest req = upload_request(w, l.disk_path(p), *hashed);
  req.name = r.name;
  req.node_id = b.id;
  req.if_match = b.sha.text();
  const std::string_view disk_name = last_component(l.disk_path(p));
  const auto copy_place = free_conflict_place(w, p, disk_name);
  req.conflict_name = copy_place ? copy_place->first : conflict_name_for(w, disk_name);
  auto up = upload_file(w.ctx.session, req, throttle_of(w.ctx.up_limiter), slot);
  record_upload_url(state, p, slot);
  if (!up) {
    const auto& e = up.error();
    if (e.kind == net::TarselError::Kind::NotFound || is_source_changed(e)) {
      ++w.stats.skipped;
      return {};
    }
    if (e.kind == net::TarselError::Kind::Http && e.status == 422 && e.message.find("/blocked") != std::string::npos) {
      state.blocked.insert_or_assign(p, BlockedMark{l.size, l.mtime});
      w.stats.blocked_paths.push_back(p);
      return {};
    }
    return std::unexpected(SyncError::from_tarsel(e));
  }
  ++w.stats.uploaded;
  if (up->id == b.id) {
    record_file_base(w.ctx.state, p, b.id, sha, hashed->seen);
    note_sent_node(w, p);
    // The remote map points at this node of the tree.
    if (auto t = state.tree.find(b.id); t != state.tree.end()) {
      t->second.sha256 = sha;
      w.remote.insert_or_assign(p, &t->second);
    }
    return {};
  }
  // The server changed meanwhile and kept this upload as a copy: the local
  // file takes the copy's name and the server's version comes down.
  if (!usable_remote_name(up->name)) return std::unexpected(SyncError::from_io("invalid name " + up->name));
  const std::string dparent = disk_parent(p, w.local);
  const std::string new_disk = join_rel(dparent, up->name);
  if (auto renamed = w.root.rename_new(l.disk_path(p), new_disk); !renamed) {
    return std::unexpected(sync_error_from_io(renamed.error()));
  }
  const std::string new_key = join_rel(parent_path(p), nfc_name(up->name));
  record_file_base(w.ctx.state, new_key, up->id, sha, hashed->seen);
  note_sent_node(w, new_key);
  log_file_act(FileAct::KeptAsCopy, "upload_new_version", l.disk_path(p), new_disk);
  w.local.erase(p);
  w.stats.conflicts.push_back(up->name);
  state.entries.erase(p);
  return download_item(w, p, r, std::nullopt);
}

Status record_same(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r) {
  auto hashed = file_hash(w.root, l.disk_path(p), w.hashes);
  if (!hashed) return std::unexpected(hashed.error());
  if (hashed->sha == r.sha256) {
    record_file_base(w.ctx.state, p, r.id, hashed->sha, hashed->seen);
    return {};
  }
  return resolve_conflict(w, p, l, r, w.stats.read_only, "record_same");
}

// A queued folder deletion takes everything below it on the server, also
// what the remote map leaves out, which this computer never had.
bool holds_hidden_nodes(RoundWork& w, const std::string& folder_id) {
  if (!w.hidden_holders) {
    w.hidden_holders = folders_with_hidden_nodes(w.ctx.state.tree, w.ctx.pair.remote_id, w.remote);
  }
  return w.hidden_holders->contains(folder_id);
}

// A file under the synced path's NFC form whose name on disk is not the
// server's spelling, and which is another file than its base (another
// inode, or the base's inode given again): a name that normalises alike
// stands where the synced file was.
// Uploads send the name as spelled on disk and downloads write the server's,
// so a synced file keeps the server's spelling.
bool another_spelling_took_its_place(std::string_view p, const LocalEntry& l, const RNode& r, const Base& b) {
  const bool another = key_of(b).known() ? !is_same_item(l, b) : b.ino != 0 && l.ino != b.ino;
  return another && last_component(l.disk_path(p)) != r.name;
}

// A changed file at the place a sent move recalled from a round that saved
// no state, unless its lasting identity is the moved item's: that round may
// have sent up the file standing there now as a new node (what it was known
// to the lost state only) and the user renamed it over the moved item.
// Nothing proves it a save of the item moved (where no identity lasts, the
// changed bytes cannot tell an edit from another file), so it goes up as
// new; a node never takes another file's bytes on a guess.
bool over_a_recalled_move(const RoundWork& w, const LocalEntry& l, const Base& b) {
  return w.recalled_ids.contains(b.id) && !is_same_item(l, b);
}

// Another file stands where the synced file, changed, was: a name that
// normalises alike (above), one over a recalled move's item (above), or,
// where identities tell nothing, a file at the place of one
// whose content the moves found elsewhere, where its node could not follow
// (RoundWork::left_their_places). The synced file's node is deleted as its
// file left; what stands there goes up as a new file.
bool another_file_took_its_place(const RoundWork& w, std::string_view p, const LocalEntry& l, const RNode& r,
                                 const Base& b) {
  return another_spelling_took_its_place(p, l, r, b) || over_a_recalled_move(w, l, b) ||
         w.left_their_places.contains(std::string(p));
}

// A file at its own path whose base was kept before its identity was, while
// the scan saw one: recorded again, the base learns it.
bool learns_identity(const LocalEntry& l, const Base& b) { return !key_of(b).known() && key_of(l).known(); }

// Whether the server still holds the node, though the remote map has no path
// for it: a name that cannot exist here (or ignored) on it or on a folder above it.
bool held_elsewhere_on_server(RoundWork& w, const std::string& id) {
  const auto node = w.ctx.state.tree.find(id);
  if (node == w.ctx.state.tree.end() || id == w.ctx.pair.remote_id) return false;
  if (!w.mapped_nodes) {
    w.mapped_nodes.emplace();
    w.mapped_nodes->reserve(w.remote.size());
    for (const auto& [_, mapped] : w.remote) w.mapped_nodes->insert(mapped);
  }
  return !w.mapped_nodes->contains(&node->second);
}

// The synced file another base knows by its lasting identity, standing at
// p where the moves could not carry it: the server moved that base's node
// elsewhere meanwhile (a swap on another device) or deleted it, or its own
// place holds another item now. Its bytes are that node's, which keeps them
// (they come down where the node is, or stay there), or, its node deleted,
// a new node's: p's node never takes them as its version. A file no base
// knows, standing where the base's own file left for another place that
// the moves could not carry its node to, is given with its own base: it is
// new, never that node's version; so is a synced file renamed over p while
// its node stayed where it was (its own place empty). A base this round's
// moves replaced at its place still knows its file. Each stray notes
// whether the server kept its node at its own place (then its identity
// proves nothing more) and whether the place's own file is gone from here.
// None where identities
// tell nothing, or two bases share one. All such places are found at once, before a visit
// changes a base, since replacing or forgetting one of them changes the
// bases the others are told by.
void find_strays(RoundWork& w) {
  {
    w.strays.emplace();
    const BaseMap& entries = w.ctx.state.entries;
    // Only a file whose identity is not its own base's can stand stray; the
    // maps of every identity are built only when there is one, which a round
    // whose moves all went as found never has.
    std::vector<const LocalTree::value_type*> others;
    {
      OrderedLookup bases(entries);
      for (const auto& item : w.local) {
        const auto& [key, here] = item;
        if (here.dir || !key_of(here).known()) continue;
        const auto own = bases.find(key);
        if (own != entries.end() && key_of(own->second) != key_of(here)) others.push_back(&item);
      }
    }
    if (others.empty()) return;
    std::unordered_map<ItemKey, const BaseMap::value_type*, ItemKeyHash> by_identity;
    std::unordered_set<ItemKey, ItemKeyHash> twice;
    for (const auto& e : entries) {
      if (e.second.dir || !key_of(e.second).known()) continue;
      if (!by_identity.emplace(key_of(e.second), &e).second) twice.insert(key_of(e.second));
    }
    for (const auto& k : twice) by_identity.erase(k);
    // Bases this round's moves replaced at their places (their nodes went
    // away or elsewhere): a file one of them knows is still that file, never
    // a new one saved where it stands now.
    std::unordered_map<ItemKey, const std::pair<std::string, Base>*, ItemKeyHash> replaced;
    for (const auto& e : w.replaced_bases) {
      if (e.second.dir || !key_of(e.second).known() || twice.contains(key_of(e.second)) ||
          by_identity.contains(key_of(e.second))) {
        continue;
      }
      if (!replaced.emplace(key_of(e.second), &e).second) twice.insert(key_of(e.second));
    }
    for (const auto& k : twice) replaced.erase(k);
    std::unordered_set<ItemKey, ItemKeyHash> on_disk;
    for (const auto& [key, here] : w.local) {
      if (!here.dir && key_of(here).known()) on_disk.insert(key_of(here));
    }
    const auto stray = [&](const std::string& key, const Base& of, bool server_kept) {
      const Base& own = entries.at(key);
      w.strays->emplace(key, RoundWork::Stray{of, server_kept, !own.dir && !on_disk.contains(key_of(own))});
    };
    for (const auto* item : others) {
      const auto& [key, here] = *item;
      const auto own = entries.find(key);
      const auto x = by_identity.find(key_of(here));
      // A base that knows no identity of its own (recorded before its file
      // was stamped) still never holds another base's file.
      if (x == by_identity.end()) {
        if (const auto gone = replaced.find(key_of(here)); gone != replaced.end()) {
          if (gone->second->first == key) continue;
          const Base& xbase = gone->second->second;
          if (w.ctx.state.tree.contains(xbase.id) && held_elsewhere_on_server(w, xbase.id)) continue;
          stray(key, xbase, false);
          continue;
        }
      }
      if (!key_of(own->second).known() && x == by_identity.end()) continue;
      if (x == by_identity.end()) {
        // A file no base knows, while the base's own file lives on at
        // another place: no save by rename, but a new file put where the
        // moves could not carry the node. Its own base stands for it.
        if (!own->second.dir && on_disk.contains(key_of(own->second))) stray(key, own->second, false);
        continue;
      }
      if (x->second->first == key) continue;
      const auto& [xkey, xbase] = *x->second;
      // Its node is live on the server, under a path here, or gone from it
      // (the server deleted it): either way the bytes are that file's.
      const bool node_gone = !w.ctx.state.tree.contains(xbase.id);
      if (!node_gone && held_elsewhere_on_server(w, xbase.id)) continue;
      const auto there = w.remote.find(xkey);
      const bool moved_away = there == w.remote.end() || there->second->id != xbase.id;
      const auto at_own = w.local.find(xkey);
      const bool other_there = at_own != w.local.end() && !is_same_item(at_own->second, xbase);
      if (moved_away || other_there) {
        stray(key, xbase, !node_gone && !moved_away);
      } else {
        // Renamed over p, its node left where it was (the bytes are only
        // here), or a second name of that file still at its own place (a
        // hard link made at p): either way not p's file, so it stays as a
        // new node beside p's.
        stray(key, own->second, false);
      }
    }
  }
}

// What every synced file held, for bytes_of_another and strays by content.
void find_base_contents(RoundWork& w) {
  auto& out = w.base_contents.emplace();
  for (const auto& [key, b] : w.ctx.state.entries) {
    if (!b.dir && !b.sha.text().empty()) out[std::string(b.sha.text())].emplace_back(key, b);
  }
  for (const auto& [key, b] : w.replaced_bases) {
    if (!b.dir && !b.sha.text().empty()) out[std::string(b.sha.text())].emplace_back(key, b);
  }
}

// The server's files whose bytes no base at their place knew before this
// round brought them down, for bytes_of_another.
void find_server_contents(RoundWork& w) {
  auto& out = w.server_contents.emplace();
  for (const auto& [key, r] : w.remote) {
    if (r->is_folder() || r->sha256.text().empty()) continue;
    const auto b = w.ctx.state.entries.find(key);
    if (b != w.ctx.state.entries.end() && b->second.id == r->id && b->second.sha == r->sha256 &&
        !w.brought_down.contains(key)) {
      continue;
    }
    out[std::string(r->sha256.text())].emplace_back(key, r->id);
  }
}

// Whether every file of the round, here and in the bases, has an identity
// that lasts. Only a file without one is ever judged by what the synced files
// held (bytes_of_another and stray_by_content return first otherwise), and a
// file recorded during the round takes its item's identity, so on such a tree
// the copy of every base's content is never asked for and is not made.
bool identities_tell_all(const RoundWork& w) {
  for (const auto& [_, l] : w.local) {
    if (!l.dir && !key_of(l).known()) return false;
  }
  for (const auto& [_, b] : w.ctx.state.entries) {
    if (!b.dir && !key_of(b).known()) return false;
  }
  return true;
}

// Where identities tell nothing: a file at p holding exactly what another
// synced file held, whose node the server still holds with those very bytes,
// moved away from that file's place (or, p's own node gone from the server,
// kept there while another file took that place here), while that place here
// holds something else or nothing. It may be that node's file, or a copy the
// user made of it (`cp`, then the original edited or removed): the bytes
// cannot tell, so it is never removed or replaced for it; it stays and goes
// up as new, and this find only names the rule in the log. One such base
// only; the file at p is read only where its stat cannot prove it p's own.
std::optional<Base> stray_by_content(RoundWork& w, const std::string& p, const LocalEntry& l, const Base& b) {
  if (w.proof.proves(l, b)) return std::nullopt;
  if (!w.base_contents) find_base_contents(w);
  if (w.base_contents->empty()) return std::nullopt;
  const auto hashed = file_hash(w.root, l.disk_path(p), w.hashes);
  if (!hashed || hashed->sha == b.sha.text()) return std::nullopt;
  const auto same = w.base_contents->find(hashed->sha);
  if (same == w.base_contents->end()) return std::nullopt;
  std::optional<Base> found;
  for (const auto& [xkey, xbase] : same->second) {
    if (xkey == p || xbase.id == b.id) continue;
    const auto node = w.ctx.state.tree.find(xbase.id);
    if (node == w.ctx.state.tree.end() || node->second.sha256 != xbase.sha || held_elsewhere_on_server(w, xbase.id)) {
      continue;
    }
    // A node the server keeps at its place is the user's to move away from
    // it; only where p's node is gone from the server and another file took
    // that place here are its bytes at p that node's, with no place of their
    // own to go up to.
    const auto own = w.local.find(xkey);
    if (const auto there = w.remote.find(xkey); there != w.remote.end() && there->second->id == xbase.id &&
                                                (w.remote.contains(p) || own == w.local.end())) {
      continue;
    }
    if (own != w.local.end() && !own->second.dir) {
      if (w.proof.proves(own->second, xbase)) continue;
      const auto held = file_hash(w.root, own->second.disk_path(xkey), w.hashes);
      if (!held || held->sha == xbase.sha.text()) continue;
    }
    if (found) return std::nullopt;
    found = xbase;
  }
  return found;
}

// The base of the file standing stray at p, as it was before reconciliation
// changed any; none when p's file is its own, or only its bytes could tell
// (stray_by_content): a copy holds them as the file moved would.
const RoundWork::Stray* stray_of_another(RoundWork& w, const std::string& p, const LocalEntry& l, const Base& b) {
  if (l.dir || b.dir || !key_of(l).known() || !key_of(b).known()) return nullptr;
  if (key_of(l) == key_of(b)) return nullptr;
  if (!w.strays) find_strays(w);
  const auto found = w.strays->find(p);
  if (found == w.strays->end()) return nullptr;
  return &found->second;
}

// The list under a digest, if any.
template <class Map>
const typename Map::mapped_type* find_in(const Map& by_digest, const std::string& sha) {
  const auto it = by_digest.find(sha);
  return it == by_digest.end() ? nullptr : &it->second;
}

// Where identities tell nothing: a file changed at p holding exactly what
// another synced file held, while that file left its own place (gone, or
// holding something else now), may be that file standing where the moves
// could not carry its node, or a copy of it: p's node never takes those
// bytes as its version (it may be another file), and the file is never
// renamed for it (it may be the user's copy). So too, on every file system,
// a file at p that is not provably p's own item holding bytes another node
// has on the server and no base knows: a round whose state was lost (killed
// after the download) brought them down, and the user moved that file here.
// Hashes only the file that is to go up anyway, and that other place where
// its stat cannot prove it.
std::expected<bool, SyncError> bytes_of_another(RoundWork& w, const std::string& p, const LocalEntry& l,
                                                const Base& b) {
  if (l.dir || b.dir) return false;
  const bool identities_tell = key_of(l).known() && key_of(b).known();
  if (identities_tell && key_of(l) == key_of(b)) return false;
  auto hashed = file_hash(w.root, l.disk_path(p), w.hashes);
  if (!hashed) return std::unexpected(hashed.error());
  if (hashed->sha == b.sha) return false;
  // Made once a round, and only once a file here holds what its base did not.
  if (!identities_tell && !w.base_contents) find_base_contents(w);
  if (!w.server_contents) find_server_contents(w);
  if (const auto* same = identities_tell ? nullptr : find_in(*w.base_contents, hashed->sha)) {
    for (const auto& [xkey, xbase] : *same) {
      if (xkey == p || xbase.id == b.id) continue;
      const auto there = w.local.find(xkey);
      if (there == w.local.end() || there->second.dir) return true;
      if (w.proof.proves(there->second, xbase)) continue;
      const auto held = file_hash(w.root, there->second.disk_path(xkey), w.hashes);
      if (held && held->sha != xbase.sha) return true;
    }
  }
  // Where that node's place here holds something else, the file at p is
  // that node's (or a copy of it), never a version of p's node.
  const auto* served = find_in(*w.server_contents, hashed->sha);
  if (served == nullptr) return false;
  for (const auto& [xkey, xid] : *served) {
    if (xkey == p || xid == b.id) continue;
    const auto there = w.local.find(xkey);
    // What this round brought down there is no copy the user made: as they
    // left it, that place held something else.
    if (there == w.local.end() || there->second.dir || w.brought_down.contains(xkey)) return true;
    const auto held = file_hash(w.root, there->second.disk_path(xkey), w.hashes);
    if (held && held->sha != hashed->sha) return true;
  }
  return false;
}

// Whether the path needs nothing: the same item on both sides as its base
// says, nothing new on either. The same tests as visit's, made on the maps'
// own entries without copying them, since almost every path of a round is
// such a path.
std::expected<bool, SyncError> settled(RoundWork& w, std::string_view p, const LocalEntry& l, const RNode& r,
                                       const Base& b) {
  if (!usable_remote_name(r.name)) return false;
  // A file whose size, time or identity moved, or whose base does not know
  // the identity the scan saw, is busy-checked and re-recorded below.
  if (!l.dir && (b.dir || !same_stat(l, b) || learns_identity(l, b))) return false;
  auto changed = content_changed(w.root, p, l, b, w.hashes, w.proof, ProofFor::Comparing);
  if (!changed) return std::unexpected(changed.error());
  return !*changed && !remote_changed(r, b);
}

// A folder the server deleted that stays, holding what sync never carried
// (the server never had it, so it did not delete it) or a save made since
// the walk. What went to the trash is forgotten; the folder keeps its base,
// so later rounds leave it here as it is (nothing goes up again just
// because it holds such items) until something sync carries appears in it,
// which then goes up with the folder.
void keep_folder(RoundWork& w, const std::string& p, const TrashResult& trashed) {
  BaseMap& entries = w.ctx.state.entries;
  for (const auto& key : trashed.left) w.local.erase(key);
  // A synced item the scan could not see keeps its base only while something
  // is at its place (a twin, a link): a base kept for a name merely in doubt
  // would block what the server puts there later.
  const auto held_here = [&](const std::string& key) {
    if (within_any(key, w.twins)) return true;
    if (!within_any(key, w.shadowed)) return false;
    const auto there = w.root.stat(join_rel(disk_parent(key, w.local), last_component(key)));
    return there || (there.error().code != ENOENT && there.error().code != ENOTDIR);
  };
  for (const auto& key : keys_under(entries, p)) {
    if (key != p && !w.local.contains(key) && !held_here(key)) entries.erase(key);
  }
  if (!trashed.left.empty()) ++w.stats.deleted_local;
  if (trashed.saved_since) ++w.stats.skipped;
  w.kept_prefixes.insert(p);
}

// The three views looked up in the order of the union. A settled path
// changes no map; after any other visit the walks start again at its path.
struct Lookups {
  OrderedLookup<LocalTree> local;
  OrderedLookup<RemotePathMap> remote;
  OrderedLookup<BaseMap> bases;
  bool stale = false;

  void restart_at(const std::string& p) {
    local.restart_at(p);
    remote.restart_at(p);
    bases.restart_at(p);
    stale = false;
  }
};

// What the three sides hold at one path, as the maps hold it: looked at in
// place, since almost every path is settled and changes nothing.
struct SidesAt {
  const LocalEntry* l = nullptr;  // the item here
  const RNode* r = nullptr;       // the server's node
  const Base* b = nullptr;        // what the last round left
};

// The same, copied: the rules below change the maps these entries live in.
struct Sides {
  std::optional<LocalEntry> l;
  std::optional<RNode> r;
  std::optional<Base> b;
};

SidesAt look_up(Lookups& at, const std::string& p) {
  SidesAt s;
  if (const auto li = at.local.find(p); li != at.local.end()) s.l = &li->second;
  if (const auto ri = at.remote.find(p); ri != at.remote.end()) s.r = ri->second;
  if (const auto bi = at.bases.find(p); bi != at.bases.end()) s.b = &bi->second;
  return s;
}

Sides copy_of(const SidesAt& at) {
  Sides s;
  if (at.l) s.l = *at.l;
  if (at.r) s.r = *at.r;
  if (at.b) s.b = *at.b;
  return s;
}

// A folder's base takes the identity the folder has here now: only its
// identity tells it from a folder renamed to a name sync cannot carry (a
// base kept before identities were, or one moved onto a copy).
void learn_folder_identity(PairState& state, const std::string& p, const SidesAt& at) {
  if (!at.l || !at.b || !at.l->dir || !at.b->dir ||
      ItemKey{lasting_ino(at.l->ino, at.l->birth), at.l->birth} == key_of(*at.b)) {
    return;
  }
  Base& here = state.entries.find(p)->second;
  here.ino = lasting_ino(at.l->ino, at.l->birth);
  here.birth = at.l->birth;
}

// Whether the path waits for a later round: a file changed within the busy
// window may still be being written, and a server name that cannot exist
// here is held where it is.
bool waits_for_later(RoundWork& w, const std::string& p, const Sides& s) {
  if (s.l && !s.l->dir) {
    const bool unchanged = s.b && !s.b->dir && same_stat(*s.l, *s.b);
    const std::int64_t age = w.now_ns - s.l->mtime;
    if (!unchanged && age >= 0 && age < kBusyWindowNs) {
      ++w.stats.skipped;
      return true;
    }
  }
  if (s.r && !usable_remote_name(s.r->name)) {
    w.stats.blocked_paths.push_back(p);
    return true;
  }
  return false;
}

// A deletion of p's node goes up, or waits while deletions are held; either
// way nothing below p is visited after it.
void queue_server_deletion(RoundWork& w, const std::string& p, const std::string& id) {
  if (w.hold_deletes || w.stats.held_deletes) {
    ++w.stats.skipped;
  } else {
    w.deletion_queue.emplace_back(p, id);
  }
  w.deletion_prefixes.insert(p);
}

// Gone from here, still on the server: the user deleted it, so its node
// goes too, unless the server changed it since (it comes down again),
// deletions are refused or read-only, or a folder of it holds what this
// computer never had.
Status deleted_here(RoundWork& w, const std::string& p, const RNode& r, const Base& b) {
  if (remote_changed(r, b)) return download_item(w, p, r, std::nullopt);
  const bool folder_news =
      r.is_folder() && (remote_subtree_changed(w.ctx.state.entries, p, w.remote) || holds_hidden_nodes(w, r.id));
  if (w.hold_deletes || w.stats.read_only || folder_news) return download_item(w, p, r, std::nullopt);
  if (r.is_folder() && holds_any_below(w.shadowed, p)) {
    // A file of it moved out under a name sync cannot carry is still the
    // user's: the folder stays on the server around it, and what else it
    // held is deleted item by item.
    return {};
  }
  queue_server_deletion(w, p, r.id);
  return {};
}

// Whether the item here, or anything below a folder, changed since its
// base, as far as it can be told: a change is never removed.
std::expected<bool, SyncError> changed_since_base(RoundWork& w, const std::string& p, const LocalEntry& l,
                                                  const Base& b) {
  auto changed = content_changed(w.root, p, l, b, w.hashes, w.proof, ProofFor::Replacing);
  if (!changed) return std::unexpected(changed.error());
  if (*changed || !l.dir) return *changed;
  return local_subtree_changed(w.root, w.ctx.state.entries, p, w.local, w.hashes, w.proof);
}

// The item goes to the trash as the walk saw it; what was saved since stays
// for the next round to judge, and a folder holding what sync never carried
// stays around it. A file proven to hold another node's bytes (`theirs`)
// is checked against those at the last look where its stat cannot prove
// them: against p's base, which it never held, it would always read as
// saved since, and stay to go up as a second node of those bytes.
// `rule` names the rule that decided it, for the log.
Status trash_here(RoundWork& w, const std::string& p, const LocalEntry& l, std::string_view rule,
                  const Base* theirs = nullptr) {
  auto trashed = trash_if_as_walked(w.root, w.local, p, l, last_look_of(w, p, theirs), w.clock, w.ctx.trash_step);
  if (!trashed) return std::unexpected(trashed.error());
  if (trashed->outcome == TrashOutcome::Moved || (trashed->outcome == TrashOutcome::Kept && !trashed->left.empty())) {
    log_file_act(FileAct::Trashed, rule, l.disk_path(p));
  }
  switch (trashed->outcome) {
    case TrashOutcome::Changed:
      // Saved since the walk: the next round judges what is there now.
      ++w.stats.skipped;
      w.kept_prefixes.insert(p);
      return {};
    case TrashOutcome::Kept:
      keep_folder(w, p, *trashed);
      return {};
    case TrashOutcome::Moved:
    case TrashOutcome::Gone:
      break;
  }
  ++w.stats.deleted_local;
  forget_base_subtree(w.ctx.state.entries, p);
  w.trashed_prefixes.insert(p);
  return {};
}

// A server move this round did not carry here (it waited: its place here
// was still taken, by a file whose node the server deleted, say) leaves its
// node's item wherever the user moved it, as a new file (or one meeting a
// node the server put at that place). Where the item's identity lasts and is
// the base's, that file is the node's own, which the server's move asks to
// be at the server's place: it goes to the trash here and the node comes
// down there (uploaded as a new node, its bytes would live twice).
// Only the identity proves it: where identities tell nothing, a copy the
// user made (`cp -a a.txt keep.txt`, then a.txt edited) holds the same bytes
// as the file moved would, so a new file is never taken for the node's item
// by what it holds; it stays where the user put it and goes up as new (a
// duplicate, the cheapest fault). Looked for once a round, only when a move
// waited, and before a visit changes a base.
void find_items_of_uncarried_moves(RoundWork& w) {
  auto& out = w.items_of_uncarried_moves.emplace();
  const BaseMap& entries = w.ctx.state.entries;
  const auto held = [&](const std::string& path) {
    return within_any(path, w.kept_prefixes) || within_any(path, w.shadowed) || within_any(path, w.twins);
  };
  // The bases whose item may stand new here, by identity.
  std::unordered_map<ItemKey, const BaseMap::value_type*, ItemKeyHash> by_identity;
  std::unordered_set<ItemKey, ItemKeyHash> twice;
  for (const auto& [p, q] : w.uncarried_server_moves) {
    const auto b = entries.find(p);
    const auto r = w.remote.find(q);
    if (b == entries.end() || b->second.dir || !key_of(b->second).known() || r == w.remote.end() ||
        r->second->id != b->second.id || held(q)) {
      continue;
    }
    const auto node = w.ctx.state.tree.find(b->second.id);
    if (node == w.ctx.state.tree.end() || node->second.sha256 != b->second.sha) continue;
    if (const auto own = w.local.find(p); own != w.local.end() && is_same_item(own->second, b->second)) continue;
    if (!by_identity.emplace(key_of(b->second), &*b).second) twice.insert(key_of(b->second));
  }
  for (const auto& k : twice) by_identity.erase(k);
  if (by_identity.empty()) return;
  std::unordered_map<const BaseMap::value_type*, std::vector<std::string>> found;
  for (const auto& [key, l] : w.local) {
    if (l.dir || !key_of(l).known() || entries.contains(key) || held(key)) continue;
    const auto b = by_identity.find(key_of(l));
    if (b == by_identity.end()) continue;
    // Its own bytes still: an edit since is a version the node never had,
    // which goes up as new rather than into the trash.
    const auto changed = content_changed(w.root, key, l, b->second->second, w.hashes, w.proof, ProofFor::Replacing);
    if (changed && !*changed) found[b->second].push_back(key);
  }
  for (const auto& [b, keys] : found) {
    if (keys.size() == 1) out.emplace(keys.front(), b->second);
  }
}

// The base of the node whose uncarried server move's item is the file at p
// (above); none for any other.
std::optional<Base> item_of_uncarried_move(const RoundWork& w, const std::string& p) {
  if (!w.items_of_uncarried_moves) return std::nullopt;
  const auto x = w.items_of_uncarried_moves->find(p);
  if (x == w.items_of_uncarried_moves->end()) return std::nullopt;
  return x->second;
}

// A file new here: up as a new node, unless it is the item of a node whose
// server move was not carried here (above), which goes to the trash here.
Status new_here(RoundWork& w, const std::string& p, const LocalEntry& l) {
  if (w.stats.read_only) return {};
  if (const auto theirs = item_of_uncarried_move(w, p)) return trash_here(w, p, l, "uncarried_server_move", &*theirs);
  return upload_new_item(w, p, l);
}

// Forgets the base at p for the rest of the round, keeping it among the
// bases a file in a folder kept as a conflict copy may still be the file of
// (leave_to_their_nodes).
void drop_base(RoundWork& w, const std::string& p) {
  const auto b = w.ctx.state.entries.find(p);
  if (b == w.ctx.state.entries.end()) return;
  w.dropped_bases.emplace_back(p, b->second);
  w.ctx.state.entries.erase(b);
}

// The server still has the node, at another place (moved there), not
// under a name that cannot exist here.
bool moved_on_server(RoundWork& w, const std::string& id) {
  return w.ctx.state.tree.contains(id) && id != w.ctx.pair.remote_id && !held_elsewhere_on_server(w, id);
}

// The item at p is the base's own: it stands at the base's place by its
// own, not where the user's moves were found by content this round (a base
// carried there takes what it finds, identity too), and its lasting
// identity, where there is one, is the base's. A new identity proves only
// that the item is new.
bool proven_the_nodes_item(const RoundWork& w, const std::string& p, const LocalEntry& l, const Base& b) {
  if (within_any(p, w.found_by_content)) return false;
  return !(key_of(l).known() && key_of(b).known()) || is_same_item(l, b);
}

// Gone from the server, still here: removed here only when it holds what
// the base held, or what another node the server still has holds (that
// node's file, which comes down where the node is); changed since, it goes
// up as a new item. A node the server renamed to a name that cannot exist
// here keeps it as it is.
Status deleted_on_server(RoundWork& w, const std::string& p, const LocalEntry& l, const Base& b) {
  if (held_elsewhere_on_server(w, b.id)) {
    // Renamed or moved on the server to a name that cannot exist here: the
    // server still has it, so it stays as it is, with all below it.
    w.stats.blocked_paths.push_back(p);
    w.kept_prefixes.insert(p);
    return {};
  }
  const auto* stray = stray_of_another(w, p, l, b);
  if (stray && stray->server_kept && !w.stats.read_only) log_file_act(FileAct::SentAsNew, "stray_of_another", l.disk_path(p));
  if (stray && !stray->server_kept) {
    // Another node's file, which the server moved away from its place: it
    // comes down where the server has that node, as the place's own node
    // would come down over it. Kept here as a new node, its bytes would live
    // twice, and a later save at either place could not be told from an
    // edit of the other. Where the server kept that node at its place, only
    // the user's acts moved the file here, and p's deletion is no change to
    // it: it stays and goes up as new below, a duplicate at worst.
    const Base& x = stray->of;
    const auto node = w.ctx.state.tree.find(x.id);
    if (x.id != b.id && node != w.ctx.state.tree.end() && node->second.sha256 == x.sha) {
      auto changed = content_changed(w.root, p, l, x, w.hashes, w.proof, ProofFor::Replacing);
      if (!changed) return std::unexpected(changed.error());
      if (!*changed) return trash_here(w, p, l, "stray_of_another", &x);
    }
  }
  auto keep = changed_since_base(w, p, l, b);
  if (!keep) return std::unexpected(keep.error());
  if (!w.stats.read_only && !*keep && moved_on_server(w, b.id) && !proven_the_nodes_item(w, p, l, b)) {
    // The server moved the node (its move waited or found no item here),
    // and nothing but content ties what stands here to it: a copy the
    // user made looks just like it. It stays where the user put it and goes
    // up as new; the node comes down where the server has it.
    log_file_act(FileAct::SentAsNew, "server_move_unproven", l.disk_path(p));
    drop_base(w, p);
    return upload_new_item(w, p, l);
  }
  if (!w.stats.read_only && *keep) {
    if (!l.dir && !b.dir && (!key_of(l).known() || !key_of(b).known()) && stray_by_content(w, p, l, b)) {
      log_file_act(FileAct::SentAsNew, "stray_by_content", l.disk_path(p));
    }
    drop_base(w, p);
    return upload_new_item(w, p, l);
  }
  return trash_here(w, p, l, "deleted_on_server");
}

// Whether p's own file stands stray at another place while the server kept
// p's node here: that file never gives way there (stray_of_another_node), so
// it goes up as a new node from where it stands, as if gone from p.
bool own_file_kept_elsewhere(const RoundWork& w, const Base& b, const RoundWork::Stray& s) {
  return std::ranges::any_of(*w.strays, [&](const auto& e) {
    return e.second.of.id == b.id && e.second.server_kept && &e.second != &s;
  });
}

// Whether the file standing stray at p stays where the user put it, p's
// node going as p's own file went: p's node is as it was synced (the user's
// acts alone changed p), and either the stray is new at p (p's own file
// lives on at another place here, where it goes up as new, or the user
// renamed another file over it) or p's own file is gone from p's node (not
// here, or standing where it goes up as new) and the server did not move
// the stray's node (its identity proves no more than that) or deleted it
// (its bytes are nowhere else).
bool leaves_the_place_to_the_user(const RoundWork& w, const RNode& r, const Base& b, const RoundWork::Stray& s) {
  const Base& x = s.of;
  if (r.is_folder() || b.dir || remote_changed(r, b)) return false;
  if (w.stats.read_only || w.hold_deletes || w.stats.held_deletes) return false;
  if (x.id == b.id) {
    // p's own file must go up from where it stands: standing stray at
    // another synced place whose node the server moved there, it may give
    // way to that place's node, and p's bytes would then be kept only in
    // the server's trash.
    return std::ranges::none_of(*w.strays, [&](const auto& e) {
      return e.second.of.id == b.id && !e.second.server_kept && &e.second != &s;
    });
  }
  return (s.own_file_gone || own_file_kept_elsewhere(w, b, s)) && (s.server_kept || !w.ctx.state.tree.contains(x.id));
}

// Another node's file standing at p. Where the user's acts alone put it
// there, it stays and goes up as new next round, and p's node goes as p's
// own file went. Else, where the server moved that node away, p's node
// comes down over it while it holds that node's bytes as they were (the
// server's own change to that file, which its identity proves; its bytes
// come down where the node went). Where the server kept that node at its
// place, a change of p on the server is none of that file's: it is never
// replaced for it. Edited, its node deleted or kept on the server, it is
// kept as a conflict copy beside p's node: a new node, never a version of
// p's (its bytes may then live twice, the cheapest fault).
Status stray_of_another_node(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r, const Base& b,
                             const RoundWork::Stray& s) {
  const Base& x = s.of;
  if (leaves_the_place_to_the_user(w, r, b, s)) {
    log_file_act(FileAct::SentAsNew, "stray_of_another", l.disk_path(p));
    queue_server_deletion(w, p, r.id);
    return {};
  }
  if (!r.is_folder() && x.id != b.id && !s.server_kept && w.ctx.state.tree.contains(x.id)) {
    auto changed = content_changed(w.root, p, l, x, w.hashes, w.proof, ProofFor::Replacing);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return download_item(w, p, r, l, &x, "stray_of_another");
  }
  return resolve_conflict(w, p, l, r, w.stats.read_only, "stray_of_another");
}

// Changed on both sides: files holding the same bytes are simply recorded,
// anything else is a conflict.
Status changed_on_both(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r) {
  if (!l.dir && !r.is_folder()) return record_same(w, p, l, r);
  return resolve_conflict(w, p, l, r, w.stats.read_only, "changed_on_both");
}

// Changed here only: a new version of p's node, unless the bytes are
// another node's or another file took its place.
Status changed_here(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r, const Base& b) {
  if (w.stats.read_only) return {};
  if (l.dir || r.is_folder()) return resolve_conflict(w, p, l, r, false, "changed_here");
  auto another = bytes_of_another(w, p, l, b);
  if (!another) return std::unexpected(another.error());
  if (*another || another_file_took_its_place(w, p, l, r, b)) {
    // The synced file is gone and another is left at its place: the
    // server's file is deleted as the user deleted it, and the other stays
    // where the user put it and goes up as a new file next round, never as
    // a version of the synced one.
    log_file_act(FileAct::SentAsNew, *another ? "bytes_of_another" : "another_file_took_its_place", l.disk_path(p));
    queue_server_deletion(w, p, r.id);
    return {};
  }
  return upload_new_version(w, p, l, r, b);
}

// Unchanged on both sides while its stat or identity moved: the base learns
// them, so the next round's look is a stat again.
void refresh_base(RoundWork& w, const std::string& p, const LocalEntry& l, const Base& b) {
  if (l.dir || (same_stat(l, b) && !learns_identity(l, b))) return;
  // Hashed when size or time moved; otherwise the scan's look, which
  // matched the base already, is the identity of the same content.
  const auto hashed = w.hashes.find(std::string(l.disk_path(p)));
  record_file_base(w.ctx.state, p, b.id, b.sha, hashed != w.hashes.end() ? hashed->second.seen : scanned_identity(l));
}

// A folder here and a folder on the server at one place are one folder: it
// takes the server's node, and nothing crosses.
void one_folder(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r) {
  w.ctx.state.entries.insert_or_assign(p, Base{r.id, true, {}, 0, 0, lasting_ino(l.ino, l.birth), l.birth});
}

// The server's node at p is another than the base's, yet holds what the base
// held (a folder, or the same bytes), and so what is here, unchanged: it was
// made anew there, as another device makes a folder where this one kept its
// own for what sync never carries. p takes that node as it stands; bringing
// it down would move nothing but bytes the file holds already, and would
// tell the pair's loop that the round was busy.
bool holds_what_is_here(const RNode& r, const Base& b) { return r.is_folder() ? b.dir : !b.dir && r.sha256 == b.sha; }

void take_node(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r) {
  if (l.dir) return one_folder(w, p, l, r);
  const auto hashed = w.hashes.find(std::string(l.disk_path(p)));
  record_file_base(w.ctx.state, p, r.id, r.sha256,
                   hashed != w.hashes.end() ? hashed->second.seen : scanned_identity(l));
}

// On every side: a file that is another node's is settled first; else
// which sides changed since the base decides.
Status on_every_side(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r, const Base& b) {
  if (const auto* x = stray_of_another(w, p, l, b)) return stray_of_another_node(w, p, l, r, b, *x);
  const bool rc = remote_changed(r, b);
  // A server edit replaces the file only when it holds what the base held.
  auto lc = content_changed(w.root, p, l, b, w.hashes, w.proof, rc ? ProofFor::Replacing : ProofFor::Comparing);
  if (!lc) return std::unexpected(lc.error());
  if (*lc && rc) return changed_on_both(w, p, l, r);
  if (*lc) return changed_here(w, p, l, r, b);
  if (rc && holds_what_is_here(r, b)) {
    take_node(w, p, l, r);
    return {};
  }
  if (rc) return download_item(w, p, r, l, &b, "server_change");
  refresh_base(w, p, l, b);
  return {};
}

// Here and on the server with no base: the same files are recorded, two
// folders become one, anything else is a conflict.
Status met_without_base(RoundWork& w, const std::string& p, const LocalEntry& l, const RNode& r) {
  // The item of a node whose server move was not carried here, where the
  // server has put another node: kept as a conflict copy it would go up as
  // a second node of those bytes, so it is left to its node as a new file
  // is, and the server's node at p comes down.
  if (const auto theirs = item_of_uncarried_move(w, p);
      theirs && !w.stats.read_only && (r.is_folder() || r.sha256 != theirs->sha)) {
    if (auto trashed = trash_here(w, p, l, "uncarried_server_move", &*theirs); !trashed) return trashed;
    if (within_any(p, w.kept_prefixes)) return {};  // saved since: the next round judges it
    return download_item(w, p, r, std::nullopt);
  }
  if (!l.dir && !r.is_folder()) return record_same(w, p, l, r);
  if (l.dir && r.is_folder()) {
    one_folder(w, p, l, r);
    return {};
  }
  return resolve_conflict(w, p, l, r, w.stats.read_only, "met_without_base");
}

// New on the server, never here: it comes down. But a node this device set
// aside for a move that reached the server before its round stopped, whose
// place the moved node took (its base went with the place when the move was
// recalled), is of a file the user's item was renamed over: it goes as the
// user removed it. Brought down, a set-aside name would reach this device,
// and listed, the others.
Status new_on_server(RoundWork& w, const std::string& p, const RNode& r) {
  if (!r.is_folder() && is_set_aside_name(last_component(p))) {
    const auto replaced = std::find_if(w.replaced_bases.begin(), w.replaced_bases.end(), [&](const auto& e) {
      return e.second.id == r.id && !e.second.dir && is_aside_of(p, e.first);
    });
    if (replaced != w.replaced_bases.end()) {
      if (w.stats.read_only || r.sha256 != replaced->second.sha) {
        ++w.stats.skipped;
        return {};
      }
      queue_server_deletion(w, p, r.id);
      return {};
    }
  }
  return download_item(w, p, r, std::nullopt);
}

// Which rule decides a path is told by the sides that hold it: one function
// per case, so a reader finds the rule for an item in one place.
Status decide_path(RoundWork& w, const std::string& p, const Sides& s) {
  if (s.l && s.r && s.b) return on_every_side(w, p, *s.l, *s.r, *s.b);
  if (s.l && s.r) return met_without_base(w, p, *s.l, *s.r);
  if (s.l && s.b) return deleted_on_server(w, p, *s.l, *s.b);
  if (s.r && s.b) return deleted_here(w, p, *s.r, *s.b);
  if (s.l) return new_here(w, p, *s.l);
  if (s.r) return new_on_server(w, p, *s.r);
  if (s.b) drop_base(w, p);  // gone from both
  return {};
}

// One path of the round: a settled one costs a look and changes nothing;
// any other is decided by the rule for the sides that hold it.
Status visit(RoundWork& w, const std::string& p, Lookups& at) {
  const SidesAt here = look_up(at, p);
  learn_folder_identity(w.ctx.state, p, here);
  if (here.l && here.r && here.b) {
    auto quiet = settled(w, p, *here.l, *here.r, *here.b);
    if (!quiet) return std::unexpected(quiet.error());
    if (*quiet) return {};
  }
  at.stale = true;
  const Sides sides = copy_of(here);
  if (waits_for_later(w, p, sides)) return {};
  return decide_path(w, p, sides);
}

}  // namespace

PathList union_paths(const RoundWork& w) {
  // The three maps are in byte order already: one merge, no set.
  const auto& entries = w.ctx.state.entries;
  const auto merge = [&](auto&& take) {
    auto a = w.local.begin();
    auto b = w.remote.begin();
    auto c = entries.begin();
    for (;;) {
      const std::string* next = nullptr;
      if (a != w.local.end()) next = &a->first;
      if (b != w.remote.end() && (next == nullptr || b->first < *next)) next = &b->first;
      if (c != entries.end() && (next == nullptr || c->first < *next)) next = &c->first;
      if (next == nullptr) break;
      take(*next);
      const std::string& key = *next;
      if (a != w.local.end() && a->first == key) ++a;
      if (b != w.remote.end() && b->first == key) ++b;
      if (c != entries.end() && c->first == key) ++c;
    }
  };
  // Counted first and made at its final size: grown by doubling, the list
  // would touch about twice its size in memory never used before, at the
  // round's peak.
  std::size_t count = 0;
  std::size_t bytes = 0;
  merge([&](const std::string& key) {
    ++count;
    bytes += key.size();
  });
  PathList all;
  all.reserve(count, bytes);
  merge([&](const std::string& key) { all.push_back(key); });
  return all;
}

// A file below a folder kept as a conflict copy that is another synced
// node's file, as that node still holds it on the server at a place its
// bytes come down to (the server moved the node): uploaded as a new node,
// those bytes would live twice,
// and a later save at either place could not be told from an edit of the
// other. It is that node's, so it goes to the trash here, as a stray of
// another node does at a place the server emptied. Found only by a lasting
// identity: by the bytes alone (stray_by_content) it may be a copy the
// user made, which goes up as new. A node its file left
// while the server kept it at its place is deleted as the user moved the
// file away, so that file goes up, and one saved since it was proven waits
// for the next round, which sends it up: either way as a new node, so no
// byte is dropped and no node takes another file.
std::expected<std::unordered_set<std::string>, SyncError> leave_to_their_nodes(
    RoundWork& w, const std::vector<std::pair<std::string, LocalEntry>>& below) {
  std::unordered_set<std::string> left;
  // Each identity of the copy's files, with the one base that knows it, as
  // the bases were before this round's visits dropped any.
  std::unordered_map<ItemKey, std::pair<const std::string*, const Base*>, ItemKeyHash> by_identity;
  for (const auto& [_, l] : below) {
    if (!l.dir && key_of(l).known()) by_identity.emplace(key_of(l), std::pair<const std::string*, const Base*>{});
  }
  if (!by_identity.empty()) {
    std::unordered_set<ItemKey, ItemKeyHash> twice;
    const auto know = [&](const std::string& key, const Base& b) {
      if (b.dir || !key_of(b).known()) return;
      const auto it = by_identity.find(key_of(b));
      if (it == by_identity.end()) return;
      if (it->second.second != nullptr) twice.insert(it->first);
      it->second = {&key, &b};
    };
    for (const auto& [key, b] : w.ctx.state.entries) know(key, b);
    for (const auto& [key, b] : w.dropped_bases) know(key, b);
    for (const auto& k : twice) by_identity.erase(k);
  }
  for (const auto& [p, l] : below) {
    if (l.dir) continue;
    std::optional<Base> x;
    if (key_of(l).known()) {
      const auto it = by_identity.find(key_of(l));
      if (it == by_identity.end() || it->second.second == nullptr) continue;
      const std::string& xkey = *it->second.first;
      const Base& xbase = *it->second.second;
      const auto node = w.ctx.state.tree.find(xbase.id);
      if (node == w.ctx.state.tree.end() || node->second.sha256 != xbase.sha || held_elsewhere_on_server(w, xbase.id)) {
        continue;
      }
      const auto there = w.remote.find(xkey);
      const bool moved_away = there == w.remote.end() || there->second->id != xbase.id;
      // Where the server kept that node at its place, the identity proves
      // only that: the file is the user's to have put here, and goes up.
      if (!moved_away) continue;
      auto changed = content_changed(w.root, p, l, xbase, w.hashes, w.proof, ProofFor::Replacing);
      if (!changed) return std::unexpected(changed.error());
      if (*changed) continue;
      x = xbase;
    } else {
      // Only the bytes tell: it may be the user's copy, which goes up.
      if (stray_by_content(w, p, l, Base{})) log_file_act(FileAct::SentAsNew, "leave_to_their_nodes", l.disk_path(p));
      continue;
    }
    // Moving its folder may have given it another inode where identities
    // do not last: the last look is of the file as it was proven.
    LocalEntry seen = l;
    if (const auto h = w.hashes.find(std::string(l.disk_path(p))); h != w.hashes.end()) {
      seen.size = h->second.seen.size;
      seen.mtime = h->second.seen.mtime;
      seen.ino = h->second.seen.ino;
      seen.birth = h->second.seen.birth;
    }
    if (auto trashed = trash_here(w, p, seen, "leave_to_their_nodes", &*x); !trashed) {
      return std::unexpected(trashed.error());
    }
    left.insert(p);
  }
  return left;
}

std::expected<void, SyncError> reconcile_paths(RoundWork& w, const PathList& paths) {
  Lookups at{OrderedLookup(w.local), OrderedLookup(w.remote), OrderedLookup(w.ctx.state.entries)};
  std::string p;  // one buffer for every path
  // What the bases tell of strays, before a visit forgets one.
  if (w.places_changed && !w.strays) find_strays(w);
  if (w.places_changed && !w.base_contents && !identities_tell_all(w)) find_base_contents(w);
  if (!w.uncarried_server_moves.empty() && !w.items_of_uncarried_moves) find_items_of_uncarried_moves(w);
  for (const std::string_view packed : paths) {
    p.assign(packed);
    if (within_any(p, w.trashed_prefixes) || within_any(p, w.deletion_prefixes)) continue;
    if (within_any(p, w.shadowed)) {
      // The scan could not see what is there: never deleted or overwritten,
      // also in a folder kept as it is. Twins were listed when they were set
      // aside.
      if (w.shadowed.contains(p) && !w.twins.contains(p) && !w.held_listed.contains(p)) {
        w.stats.blocked_paths.push_back(p);
        ++w.stats.held;
      }
      continue;
    }
    if (within_any(p, w.kept_prefixes)) continue;
    auto done = visit(w, p, at);
    if (at.stale) at.restart_at(p);
    if (done) continue;
    if (is_fatal(done.error(), true)) return std::unexpected(done.error());
    w.stats.errors.push_back(p + ": " + done.error().text());
  }
  return {};
}

}  // namespace zelvane::sync
