#pragma once
// Pair-relative paths: components joined by "/", no leading or trailing
// slash, the root never present. Maps keyed by them are in byte order, so a
// folder's key and everything below it form one run starting at the key.
//
// Threading: pure functions on values.

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::sync {

// Path key -> remote node, built by the round from the remote tree. The
// nodes stay in the pair's tree (which the round never erases from while the
// map lives), so the map holds no copy of them.
using RemotePathMap = std::map<std::string, const RNode*>;
using BaseMap = std::map<std::string, Base>;

std::string_view last_component(std::string_view path) noexcept;
std::string_view parent_path(std::string_view path) noexcept;
// The path is the folder or lies below it; "" matches only "".
bool is_same_or_under(std::string_view path, std::string_view folder) noexcept;
std::string join_rel(std::string_view parent, std::string_view name);
// Path keys, looked up by a view of a path without copying it.
using PathSet = std::set<std::string, std::less<>>;
// The path is in the set or lies below a folder that is: one look-up per
// level of the path, so a round holding thousands of such paths costs what
// one holding none does.
bool within_any(std::string_view path, const PathSet& set);
// Something in the set lies strictly below the folder.
bool holds_any_below(const PathSet& set, std::string_view folder);
// The root followed by each non-empty component.
std::filesystem::path local_path(const std::filesystem::path& root, std::string_view rel);

// A name every common file system can hold (no reserved device names,
// forbidden characters, trailing space or full stop, at most 255 bytes).
bool is_portable_name(std::string_view name);

// Stable, by the number of slashes in the second path, fewest first.
void sort_by_depth(std::vector<std::pair<std::string, std::string>>& moves);

// Re-keys a folder and everything below it, rewriting the disk paths.
void move_local_subtree(LocalTree& tree, std::string_view old_key, std::string_view new_key,
                        std::string_view old_disk, std::string_view new_disk);

// The keys of a path map that are the folder or lie below it, in order.
template <class Map>
std::vector<std::string> keys_under(const Map& map, std::string_view folder) {
  std::vector<std::string> out;
  for (auto it = map.lower_bound(std::string(folder)); it != map.end() && it->first.starts_with(folder); ++it) {
    if (is_same_or_under(it->first, folder)) out.push_back(it->first);
  }
  return out;
}

// Gives the folder's key and every key below it the place `to` took, one at
// a time in key order, as extracting each and putting its value back under
// its new key with insert_or_assign would (a key already there takes the
// moved value), but keeping each entry's own map node: no copy of the key
// looked up or of the value, and a pointer to an entry still points at it.
// `landed(entry, before)` is told where each moved value is now: `before`
// points at the value the entry held when its key was there already (that
// entry took the moved value, whose own node is gone), else is null.
template <class Map, class Landed>
void rekey_under(Map& map, std::string_view from, std::string_view to, Landed&& landed) {
  std::vector<typename Map::iterator> under;
  for (auto it = map.lower_bound(std::string(from)); it != map.end() && it->first.starts_with(from); ++it) {
    if (is_same_or_under(it->first, from)) under.push_back(it);
  }
  for (const auto it : under) {
    auto node = map.extract(it);
    node.key().replace(0, from.size(), to);
    auto put = map.insert(std::move(node));
    if (put.inserted) {
      landed(*put.position, static_cast<const typename Map::mapped_type*>(nullptr));
      continue;
    }
    const auto before = std::exchange(put.position->second, std::move(put.node.mapped()));
    landed(*put.position, &before);
  }
}

// Entries strictly inside the folder, in key order.
std::vector<std::pair<std::string, LocalEntry>> local_descendants(const LocalTree& tree, std::string_view folder);

// Looks up keys asked in ascending order by walking on from the last one,
// for a pass over one ordered map that looks each key up in another: the
// whole pass costs one walk instead of a search per key. The map must not
// change during the pass.
template <class Map>
class OrderedLookup {
 public:
  explicit OrderedLookup(const Map& map) : map_(map), it_(map.begin()) {}
  typename Map::const_iterator find(const std::string& key) {
    while (it_ != map_.end() && it_->first < key) ++it_;
    return it_ != map_.end() && it_->first == key ? it_ : map_.end();
  }
  bool contains(const std::string& key) { return find(key) != map_.end(); }
  typename Map::const_iterator end() const { return map_.end(); }
  // After the map changed: walks on from the key's place.
  void restart_at(const std::string& key) { it_ = map_.lower_bound(key); }

 private:
  const Map& map_;
  typename Map::const_iterator it_;
};

bool appeared_locally(const std::string& key, const BaseMap& base, const RemotePathMap& remote);
bool vanished_locally(const std::string& key, const Base& base, const LocalTree& local, const RemotePathMap& remote);
// The same, for a pass in key order (see OrderedLookup).
bool appeared_locally(const std::string& key, OrderedLookup<BaseMap>& base, OrderedLookup<RemotePathMap>& remote);
bool vanished_locally(const std::string& key, const Base& base, OrderedLookup<LocalTree>& local,
                      OrderedLookup<RemotePathMap>& remote);
bool gone_locally_still_remote(const std::string& key, const LocalTree& local, const RemotePathMap& remote);

// Removes the key's base and every base below it.
void forget_base_subtree(BaseMap& base, std::string_view key);

}  // namespace zelvane::sync
