/*
 * Works out which synced items were moved, by comparing the bases with the local tree and the
 * server's paths. find_move_hints sorts the base paths that no longer match into lists;
 * IdentityIndex then looks for the item of such a base elsewhere by its file identity, and
 * pair_by_content does so by equal digests. The moves proposed from this pass through MoveClaims,
 * which lets a node go to one place and a place take one node across successive batches. An
 * ambiguous match gives no move instead of a guess. Nothing here touches the disk or the network
 * itself.
 */
#include "sync/engine/move_plan.hpp"

#include <algorithm>
#include <set>

namespace zelvane::sync {

// A path can be both astray and taken, so duplicates are removed. IdentityIndex counts the bases
// per identity, and a path listed twice would make its own identity look shared.
std::vector<std::string> MoveHints::looked() const {
  std::vector<std::string> out;
  out.reserve(left.size() + taken.size() + astray.size());
  out.insert(out.end(), left.begin(), left.end());
  out.insert(out.end(), taken.begin(), taken.end());
  out.insert(out.end(), astray.begin(), astray.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

MoveHints find_move_hints(const BaseMap& entries, const LocalTree& local, const RemotePathMap& remote,
                          const PathSet& shadowed, const PathSet& twins, const StatProof& proof) {
  MoveHints out;
  OrderedLookup in_local(local);
  OrderedLookup in_remote(remote);
  for (const auto& [p, b] : entries) {
    if (within_any(p, shadowed) || within_any(p, twins)) continue;
    const auto l = in_local.find(p);
    const auto r = in_remote.find(p);
    // A base with nothing local at its path is only left, even when the server has lost or
    // replaced its node too; astray and the later lists need an item here.
    if (l == local.end()) {
      out.left.push_back(p);
      continue;
    }
    // Does not end the checks: the same path may also go into taken or edited below.
    if (r == remote.end() || r->second->id != b.id) out.astray.push_back(p);
    const LocalEntry& here = l->second;
    // The item here is another one if its kind differs, if its identity can be compared and
    // differs, or, for a legacy file base, if the inode alone differs. Only a file that passes all
    // three can count as edited.
    if (here.dir != b.dir || (provable(here, b) && key_of(here) != key_of(b)) ||
        (legacy_file(b) && key_of(here).known() && here.ino != b.ino)) {
      out.taken.push_back(p);
    } else if (!here.dir && !provable(here, b) && !proof.proves(here, b)) {
      out.edited.push_back(p);
    }
  }
  return out;
}

namespace {

// Inode first, then birth, so two items that had the same inode at different times stay apart.
// Sorting and find_sorted have to share this order, or the binary search misses keys.
bool key_less(const ItemKey& x, const ItemKey& y) { return x.ino != y.ino ? x.ino < y.ino : x.birth < y.birth; }
bool key_less(std::uint64_t x, std::uint64_t y) { return x < y; }

// Sorted by key, each key once with the number of times it came.
template <class K>
std::vector<std::pair<K, std::uint32_t>> counted(std::vector<K> keys) {
  std::sort(keys.begin(), keys.end(), [](const K& x, const K& y) { return key_less(x, y); });
  std::vector<std::pair<K, std::uint32_t>> out;
  for (const auto& k : keys) {
    if (!out.empty() && out.back().first == k) {
      ++out.back().second;
    } else {
      out.emplace_back(k, 1);
    }
  }
  return out;
}

// Sorted by key, keeping only the keys one item holds.
template <class K, class V>
void keep_single(std::vector<std::pair<K, V>>& v) {
  // Equal keys become neighbours, and a run longer than one is dropped whole: keys 5, 7, 7, 9
  // leave 5 and 9. Two paths with one identity, as hard links have, cannot tell which of them is
  // the moved item.
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return key_less(x.first, y.first); });
  std::size_t out = 0;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i + 1;
    while (j < v.size() && v[j].first == v[i].first) ++j;
    if (j - i == 1) v[out++] = v[i];
    i = j;
  }
  v.resize(out);
}

// Needs a list sorted by key_less with each key once, as counted and keep_single leave it. The
// pointer is valid until the vector changes.
template <class K, class V>
const std::pair<K, V>* find_sorted(const std::vector<std::pair<K, V>>& v, const K& k) {
  const auto it =
      std::lower_bound(v.begin(), v.end(), k, [](const std::pair<K, V>& e, const K& key) { return key_less(e.first, key); });
  return it != v.end() && it->first == k ? &*it : nullptr;
}

}  // namespace

// Keeps pointers into `local`, so the tree must outlive the index and keep its entries. Each path
// in `looked` must be a base, since entries.at throws otherwise.
IdentityIndex::IdentityIndex(const BaseMap& entries, const LocalTree& local, const std::vector<std::string>& looked,
                             const std::vector<std::string>& taken) {
  std::vector<ItemKey> keys;
  std::vector<std::uint64_t> inos;
  keys.reserve(looked.size());
  for (const auto& p : looked) {
    const Base& b = entries.at(p);
    if (key_of(b).known()) keys.push_back(key_of(b));
    if (legacy_file(b)) inos.push_back(b.ino);
  }
  held_by_ = counted(std::move(keys));
  legacy_held_by_ = counted(std::move(inos));
  // With no identity to look for, the walk over the whole local tree is saved; item_of and
  // held_by_a_base then find nothing in the empty lists.
  if (held_by_.empty() && legacy_held_by_.empty()) return;
  const std::set<std::string_view> taken_at(taken.begin(), taken.end());
  OrderedLookup bases(entries);
  // Moved items are mostly those of the looked bases.
  by_key_.reserve(looked.size());
  for (const auto& item : local) {
    if (!key_of(item.second).known()) continue;
    // An item at a base's place counts as that base's own and is no candidate, unless the place is
    // in `taken`, where something else now sits.
    if (bases.contains(item.first) && !taken_at.contains(item.first)) continue;
    by_key_.emplace_back(key_of(item.second), &item);
    // By inode only for legacy file bases, which nothing else asks for.
    if (!legacy_held_by_.empty() && !item.second.dir) by_ino_.emplace_back(item.second.ino, &item);
  }
  keep_single(by_key_);
  keep_single(by_ino_);
}

// Gives an item only if one looked base holds the identity and one candidate has it; two on either
// side give null. By full identity the kind must match as well, while the inode list holds only
// files.
const LocalTree::value_type* IdentityIndex::item_of(const Base& b) const {
  if (key_of(b).known()) {
    const auto held = find_sorted(held_by_, key_of(b));
    if (held == nullptr || held->second > 1) return nullptr;
    const auto l = find_sorted(by_key_, key_of(b));
    return l != nullptr && l->second->second.dir == b.dir ? l->second : nullptr;
  }
  if (legacy_file(b)) {
    const auto held = find_sorted(legacy_held_by_, b.ino);
    if (held == nullptr || held->second > 1) return nullptr;
    const auto l = find_sorted(by_ino_, b.ino);
    return l != nullptr ? l->second : nullptr;
  }
  return nullptr;
}

bool IdentityIndex::held_by_a_base(const LocalEntry& l) const {
  return (key_of(l).known() && find_sorted(held_by_, key_of(l)) != nullptr) ||
         (!l.dir && find_sorted(legacy_held_by_, l.ino) != nullptr);
}

// A digest that several left keys share pairs with nothing, as the source would be a guess.
// Several held places may still pair with one left key: left a and held b and c of one digest give
// (a, b) and (a, c), and MoveClaims::check refuses a node proposed twice.
std::vector<std::pair<std::string, std::string>> pair_by_content(const std::vector<LeftContent>& left,
                                                                 const std::vector<HeldContent>& held) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_sha;
  for (const auto& l : left) by_sha[l.sha].push_back(l.key);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : held) {
    const auto from = by_sha.find(h.sha);
    if (from == by_sha.end() || from->second.size() != 1 || from->second.front() == h.key) continue;
    out.emplace_back(std::string(from->second.front()), h.key);
  }
  return out;
}

// Unlike pair_by_content, this accepts any number of matches: it tells only that the content
// exists at some other key, not which one it went to.
std::vector<std::string> contents_gone_elsewhere(const std::vector<LeftContent>& left,
                                                 const std::vector<HeldContent>& held) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> at;
  for (const auto& h : held) at[h.sha].push_back(h.key);
  std::vector<std::string> out;
  for (const auto& l : left) {
    const auto places = at.find(l.sha);
    if (places == at.end()) continue;
    if (std::any_of(places->second.begin(), places->second.end(), [&](std::string_view q) { return q != l.key; })) {
      out.push_back(l.key);
    }
  }
  return out;
}

// A node or place proposed twice in the batch fails in all its proposals, so the order cannot
// decide a winner. The rest are judged against the claims of earlier batches and recorded only
// after all are judged. Both kept and refused moves stay in the order proposed.
std::vector<PlannedMove> MoveClaims::check(std::vector<PlannedMove> proposed, const BaseMap& entries,
                                           const LocalTree& local, std::vector<PlannedMove>* refused) {
  // A round that moves folders proposes every item in them: the nodes and
  // places are counted in two sorted lists (an allocation each, not one per
  // move), and the claims are sized once.
  std::vector<std::string_view> nodes, places;
  nodes.reserve(proposed.size());
  places.reserve(proposed.size());
  for (const auto& m : proposed) {
    nodes.emplace_back(m.id);
    places.emplace_back(m.to);
  }
  std::sort(nodes.begin(), nodes.end());
  std::sort(places.begin(), places.end());
  const auto once = [](const std::vector<std::string_view>& sorted, std::string_view v) {
    const auto [first, last] = std::equal_range(sorted.begin(), sorted.end(), v);
    return last - first == 1;
  };
  const auto passes = [&](const PlannedMove& m) {
    return once(nodes, m.id) && once(places, m.to) && allows(m, entries, local);
  };
  // All judged before any is moved out: the lists view the moves' strings.
  std::vector<char> pass(proposed.size());
  for (std::size_t i = 0; i < proposed.size(); ++i) pass[i] = passes(proposed[i]) ? 1 : 0;
  std::vector<PlannedMove> kept;
  kept.reserve(proposed.size());
  for (std::size_t i = 0; i < proposed.size(); ++i) {
    if (pass[i] != 0) {
      kept.push_back(std::move(proposed[i]));
    } else if (refused != nullptr) {
      refused->push_back(std::move(proposed[i]));
    }
  }
  nodes_.reserve(nodes_.size() + kept.size());
  places_.reserve(places_.size() + kept.size());
  for (const auto& m : kept) claim(m.id, m.to);
  return kept;
}

// Both maps hold the same claim, one from each side, and allows reads both, so they must be
// written together.
void MoveClaims::claim(const std::string& id, const std::string& to) {
  nodes_.insert_or_assign(id, to);
  places_.insert_or_assign(to, id);
}

// Repeating a claim already made passes; only a different place for the node or a different node
// for the place conflicts. The move also needs a base at its source and a local item at its
// target.
bool MoveClaims::allows(const PlannedMove& m, const BaseMap& entries, const LocalTree& local) const {
  if (const auto n = nodes_.find(m.id); n != nodes_.end() && n->second != m.to) return false;
  if (const auto p = places_.find(m.to); p != places_.end() && p->second != m.id) return false;
  const auto b = entries.find(m.from);
  const auto l = local.find(m.to);
  if (b == entries.end() || l == local.end()) return false;
  // An item of known identity that is another base's is that base's; one
  // that is the base's at its own place is that base's.
  if (key_of(l->second).known()) {
    if (key_of(b->second).known() && key_of(l->second) != key_of(b->second) &&
        a_base_holds(key_of(l->second), entries)) {
      return false;
    }
    if (const auto own = entries.find(m.to); own != entries.end() && own->second.id != m.id &&
                                             is_same_item(l->second, own->second)) {
      return false;
    }
  }
  return true;
}

bool MoveClaims::a_base_holds(const ItemKey& k, const BaseMap& entries) const {
  // The set is built on the first call and then reused without reading `entries` again, so later
  // calls must mean the same bases. It covers all of them, while IdentityIndex knows only the
  // looked ones.
  if (!base_identities_) {
    auto& held = base_identities_.emplace();
    for (const auto& [_, b] : entries) {
      if (key_of(b).known()) held.insert(key_of(b));
    }
  }
  return base_identities_->contains(k);
}

}  // namespace zelvane::sync
