#pragma once
// A table from node ids to small values for one pass of a round: open
// addressing in one array sized once for the most keys it will hold, so a
// pass over 100,000 nodes makes one allocation instead of one per node. It
// keeps views of the ids: the strings must outlive the table.
//
// The table lives beside the whole pair state at the round's peak, so a slot
// keeps the id as a pointer and a 32-bit length rather than a string_view and
// a flag, and the array is half as large again as the most keys instead of a
// power of two at least twice that.
//
// Threading: owned by one round.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace zelvane::sync {

// Where the search for an id starts in a table of n slots: the hash scaled
// onto [0, n) by a multiply, as n is no power of two.
inline std::size_t id_slot_start(std::string_view id, std::size_t n) {
  const auto hash = static_cast<std::uint64_t>(std::hash<std::string_view>{}(id));
  __extension__ typedef unsigned __int128 Wide;
  return static_cast<std::size_t>((static_cast<Wide>(hash) * n) >> 64);
}

template <class V>
class IdTable {
 public:
  // Room for at most max_keys different ids.
  explicit IdTable(std::size_t max_keys) { slots_.resize(max_keys + max_keys / 2 + 1); }

  const V* find(std::string_view id) const {
    const Slot& slot = slots_[index_of(id)];
    return slot.used() ? &slot.value : nullptr;
  }

  // Adds the id or replaces its value.
  void put(std::string_view id, V value) {
    Slot& slot = slots_[index_of(id)];
    slot.data = id.data();
    slot.size_plus_one = static_cast<std::uint32_t>(id.size()) + 1;
    slot.value = std::move(value);
  }

 private:
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size_plus_one = 0;  // 0: free
    V value{};

    bool used() const { return size_plus_one != 0; }
    bool holds(std::string_view id) const {
      return size_plus_one - 1 == id.size() && std::string_view(data, id.size()) == id;
    }
  };

  // The slot holding the id, or the free one where it would go; never full,
  // since the table has more room than it is asked for.
  std::size_t index_of(std::string_view id) const {
    const std::size_t n = slots_.size();
    std::size_t i = id_slot_start(id, n);
    while (slots_[i].used() && !slots_[i].holds(id)) i = i + 1 == n ? 0 : i + 1;
    return i;
  }

  std::vector<Slot> slots_;
};

// The same table for items that carry their own id: a slot is just a pointer
// to the item, a third of an IdTable slot holding a pointer. Built beside the
// whole pair state, the smaller array is also less memory touched for the
// first time in each round. KeyOf gives an item's id; the items must outlive
// the table.
template <class T, class KeyOf>
class ItemIndex {
 public:
  // Room for at most max_keys different ids.
  explicit ItemIndex(std::size_t max_keys) : slots_(max_keys + max_keys / 2 + 1, nullptr) {}

  const T* find(std::string_view id) const { return slots_[index_of(id)]; }

  // Adds the item, or puts it in place of the one with its id.
  void put(const T& item) { slots_[index_of(KeyOf{}(item))] = &item; }

 private:
  std::size_t index_of(std::string_view id) const {
    const std::size_t n = slots_.size();
    std::size_t i = id_slot_start(id, n);
    while (slots_[i] != nullptr && std::string_view(KeyOf{}(*slots_[i])) != id) i = i + 1 == n ? 0 : i + 1;
    return i;
  }

  std::vector<const T*> slots_;
};

}  // namespace zelvane::sync
