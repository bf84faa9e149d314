#pragma once
// The local moves step as a plan, in stages over the round's move state:
//
//   notice  find_move_hints: one pass over the bases marks the places where
//           something may have moved. An unchanged tree ends the step there,
//           having built nothing else.
//   find    for every base whose place changed, the one item that is it, by
//           one rule per kind of file system:
//           - where the identity lasts (ext4, xfs, btrfs, tmpfs...), the
//             identity is the proof, whatever the item holds now: a moved and
//             edited item is that item, its edit a new version (IdentityIndex);
//           - where it does not, the content is: a file by its size and time
//             where they prove it (StatProof), else by the digest its base
//             keeps (pair_by_content); a folder by what it holds (the folder
//             looks in moves.cpp).
//   check   MoveClaims: a node goes to at most one item and an item takes at
//           most one node, over every find of the round; a node never takes
//           an item whose identity is another base's (its bytes may be that
//           node's). The server's side joins the plan before the check: a
//           node the server moved claims the place the server gave it, and a
//           node new on the server the place it is at, so that the user's
//           move of that node elsewhere, or of another node onto that place,
//           fails (the server's place stands). What fails the check is not
//           moved: reconciliation sees a deletion and a new item, and every
//           byte is kept (two nodes rather than one node holding two files).
//   send    moves.cpp: in chains, set-aside rings, refusals undone.
//
// The server's moves go through the same find and check, before the user's
// (moves.cpp, apply_remote_moves): the item a server move carries here is
// found by the same rule (server_moved_item where the identity lasts, the
// content look where it does not), and the check decides whether that item
// may take the node: one node, one item, never an item of another base's
// identity. A move the check refuses moves nothing here: the item stays
// where it is and reconciliation decides both places by its own rules (the
// node comes down at its new place, the item is kept or goes up).
// When a server move is carried (it waits for held places, another device's
// ring, a place still another live base's) stays in moves.cpp: that is an
// order among renames on disk, which a place freed by an earlier rename of the
// same pass settles, not a question of which item is which node.
//
// The notice, find and check stages do no I/O: what they need of the disk
// (digests) comes in with their input.
//
// Threading: inside the round, on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/local/content_proof.hpp"
#include "sync/local/paths.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

// Both sides know the identity: it alone tells whether the item at a place
// is the base's. Otherwise (the file system keeps none, or a base kept
// before identities were) only what the item holds can tell.
inline bool provable(const LocalEntry& l, const Base& b) { return key_of(l).known() && key_of(b).known(); }

// A base kept before stamps were: a file's inode, which on a file system
// that keeps inodes (the scan gives stamps there) is evidence once its
// content agrees.
inline bool legacy_file(const Base& b) { return !b.dir && b.ino != 0 && b.birth == 0; }

// The places one pass over the bases found where something may have moved.
struct MoveHints {
  std::vector<std::string> left;    // no item at the base's place
  std::vector<std::string> taken;   // another item there (of another kind or identity)
  std::vector<std::string> edited;  // a file whose identity tells nothing and whose stat proves nothing
  std::vector<std::string> astray;  // the base's node is not at its place on the server
  bool empty() const { return left.empty() && taken.empty() && edited.empty() && astray.empty(); }
  // left, taken and astray, each once, in key order: the bases that may
  // have gone elsewhere.
  std::vector<std::string> looked() const;
};

MoveHints find_move_hints(const BaseMap& entries, const LocalTree& local, const RemotePathMap& remote,
                          const PathSet& shadowed, const PathSet& twins, const StatProof& proof);

// Find by identity: the items away from their bases' places (at a place with
// no base, or one `taken`) by the identity they hold, for the looked bases.
// An identity two looked bases hold (two synced names of one file, hard
// links) or two items hold proves nothing: neither is the other moved.
class IdentityIndex {
 public:
  IdentityIndex(const BaseMap& entries, const LocalTree& local, const std::vector<std::string>& looked,
                const std::vector<std::string>& taken);
  // The item that is the base's, of its kind; null when none is, or the
  // identity proves nothing. A base of a lasting identity is proven by it;
  // a legacy file base (inode only) is a candidate its content must confirm.
  const LocalTree::value_type* item_of(const Base& b) const;
  // Whether the identity of the item at a place is a looked base's (a legacy
  // file base's by inode): its bytes may be that base's node's.
  bool held_by_a_base(const LocalEntry& l) const;

 private:
  // Flat and sorted, built once a round and then only read: a round that
  // moves folders indexes every item in them, which a node per entry made
  // a cost of its own. Counts say how many looked bases hold a key; the
  // items keep only keys one item holds.
  template <class K, class V>
  using Sorted = std::vector<std::pair<K, V>>;
  Sorted<ItemKey, std::uint32_t> held_by_;
  Sorted<std::uint64_t, std::uint32_t> legacy_held_by_;
  Sorted<ItemKey, const LocalTree::value_type*> by_key_;
  Sorted<std::uint64_t, const LocalTree::value_type*> by_ino_;
};

// The item a server move of the node based at `p` carries, where the
// base's identity lasts: the one at `p` when it is the base's (its identity
// agrees, or it has none to tell), else the base's own item wherever the
// user moved it, as on both sides' moves of one node the server's place
// stands (`index()` gives the IdentityIndex of the bases that left their
// places, asked only then); null when none is, or the identity proves
// nothing.
template <class Index>
const LocalTree::value_type* server_moved_item(const std::string& p, const Base& b, const LocalTree& local,
                                               Index&& index) {
  if (const auto l = local.find(p);
      l != local.end() && (!key_of(l->second).known() || is_same_item(l->second, b))) {
    return &*l;
  }
  return index().item_of(b);
}

// Find by content, for files whose identity tells nothing: a place that now
// holds exactly what one base held, whose content left its own place (gone,
// or holding something else), is that base's file. A digest more than one
// left base held, or the base's own place, proves nothing.
struct LeftContent {
  std::string key;  // the base
  std::string sha;  // what it held
};
struct HeldContent {
  std::string key;  // a place
  std::string sha;  // what it holds now
};
// (base key, place), in the order of `held`.
std::vector<std::pair<std::string, std::string>> pair_by_content(const std::vector<LeftContent>& left,
                                                                 const std::vector<HeldContent>& held);

// The bases of `left` whose content a place other than their own holds now:
// their file went elsewhere, whether or not their node can follow it (two
// bases held that content, two places hold it, or the check refuses the
// place). What stands at such a base's place, where identities tell nothing,
// is another file: never its node's version.
std::vector<std::string> contents_gone_elsewhere(const std::vector<LeftContent>& left,
                                                 const std::vector<HeldContent>& held);

// A node to follow its item: the node of the base at `from` to the item at `to`.
struct PlannedMove {
  std::string id;
  std::string from;
  std::string to;
  bool operator==(const PlannedMove&) const = default;
};

// The round's claims: which node goes to which item, over every find stage.
class MoveClaims {
 public:
  // Keeps the moves of `proposed` that pass the check, and claims them:
  // - a node goes to one item: a node proposed twice (here or by an earlier
  //   stage) to different places goes to none of them;
  // - an item takes one node: a place proposed for two nodes takes neither;
  // - a node never takes an item whose identity is another base's: its
  //   bytes may be that base's node's. An identity no base holds proves only
  //   that the item is new (a copy made, the original removed), so a find
  //   by content may give it a node, as where identities tell nothing.
  // Moves refused go to `refused` when given.
  std::vector<PlannedMove> check(std::vector<PlannedMove> proposed, const BaseMap& entries, const LocalTree& local,
                                 std::vector<PlannedMove>* refused = nullptr);
  // A node or a place claimed by a move carried already, or by the server
  // (a node it moved, at its new place; a node new there).
  void claim(const std::string& id, const std::string& to);
  // Whether one move passes beside what is claimed (the rules of `check`
  // but the one on moves proposed together), claiming nothing: for a move
  // claimed only once it is carried, where it went.
  bool allows(const PlannedMove& m, const BaseMap& entries, const LocalTree& local) const;
  bool node_claimed(const std::string& id) const { return nodes_.contains(id); }
  bool place_claimed(const std::string& to) const { return places_.contains(to); }

 private:
  // Whether a base of `entries` holds the identity (built at the first ask).
  bool a_base_holds(const ItemKey& k, const BaseMap& entries) const;

  std::unordered_map<std::string, std::string> nodes_;   // node id -> place
  std::unordered_map<std::string, std::string> places_;  // place -> node id
  mutable std::optional<std::unordered_set<ItemKey, ItemKeyHash>> base_identities_;
};

}  // namespace zelvane::sync
