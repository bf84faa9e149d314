#pragma once
// Node id -> the node's entry in the round's remote map, for one pass of the
// user's moves. A round that renames thousands of folders re-keys every node
// below each; the entries keep their own map nodes through that (see
// rekey_under), so the table points at them and a node's path is its entry's
// key as it stands: a folder's move touches no place here, and the table
// holds no string of its own. The ids are views of the nodes' own ids, which
// stay in the pair's tree while the round runs.
//
// Whoever takes an entry out of the remote map, or puts a node into another
// entry, tells the table (erase, put); a node whose entry another node took
// keeps the path it had (keep), as it was last placed there.
//
// Threading: owned by one round.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sync/local/paths.hpp"

namespace zelvane::sync {

class NodePlaces {
 public:
  using Entry = RemotePathMap::value_type;

  // Room for this many ids before the table grows.
  void reserve(std::size_t ids) {
    if (ids * 2 >= slots_.size()) rehash(ids * 2 + 1);
  }

  // How many nodes have a place.
  std::size_t size() const { return used_; }

  // The node's path; none when the node has none.
  std::optional<std::string_view> find(std::string_view id) const {
    if (used_ == 0) return std::nullopt;
    const Slot& s = slots_[index_of(id, hash(id))];
    if (s.entry != nullptr) return std::string_view(s.entry->first);
    if (s.kept != 0) return std::string_view(kept_[s.kept - 1]);
    return std::nullopt;
  }
  // The node's path; throws std::out_of_range when it has none, as a map's
  // at() does.
  std::string_view at(std::string_view id) const {
    const auto path = find(id);
    if (!path) throw std::out_of_range("node without a place");
    return *path;
  }

  // The node's entry is this one now: its first, or in place of the one it
  // had. `id` must outlive the table.
  void put(std::string_view id, const Entry& entry) {
    Slot& s = slot_for(id);
    s.entry = &entry;
    s.kept = 0;
  }
  // The node keeps this path, though no entry holds it now.
  void keep(std::string_view id, std::string_view path) {
    Slot& s = slot_for(id);
    s.entry = nullptr;
    kept_.emplace_back(path);
    s.kept = kept_.size();
  }

  void erase(std::string_view id) {
    if (used_ == 0) return;
    const std::size_t n = slots_.size();
    std::size_t hole = index_of(id, hash(id));
    if (!slots_[hole].used()) return;
    slots_[hole] = Slot{};
    --used_;
    // Backward shift: a later slot of the run moves into the hole unless its
    // search starts after the hole (cyclically), so every search still stops
    // only at a free slot past its key.
    for (std::size_t i = next(hole, n); slots_[i].used(); i = next(i, n)) {
      const std::size_t home = slots_[i].hash % n;
      const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      slots_[hole] = slots_[i];
      slots_[i] = Slot{};
      hole = i;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view id;
    const Entry* entry = nullptr;
    std::size_t kept = 0;  // else: 1 + its index in kept_; neither: free
    bool used() const { return entry != nullptr || kept != 0; }
  };

  // The id's slot, made when new.
  Slot& slot_for(std::string_view id) {
    if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(slots_.size() * 2, 64));
    const std::size_t h = hash(id);
    Slot& s = slots_[index_of(id, h)];
    if (!s.used()) {
      s.hash = h;
      s.id = id;
      ++used_;
    }
    return s;
  }

  static std::size_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  static std::size_t next(std::size_t i, std::size_t n) { return i + 1 == n ? 0 : i + 1; }

  std::size_t index_of(std::string_view id, std::size_t h) const {
    const std::size_t n = slots_.size();
    std::size_t i = h % n;
    while (slots_[i].used() && (slots_[i].hash != h || slots_[i].id != id)) i = next(i, n);
    return i;
  }

  void rehash(std::size_t n) {
    std::vector<Slot> old(n);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.used()) slots_[index_of(s.id, s.hash)] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::deque<std::string> kept_;
};

}  // namespace zelvane::sync
