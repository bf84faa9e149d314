#pragma once
// A table from node ids to small values for one pass of a round: open
// addressing in one array sized once for the most keys it will hold, so a
// pass over 100,000 nodes makes one allocation instead of one per node. It
// keeps views of the ids: the strings must outlive the table.
//
// Threading: owned by one round.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace zelvane::sync {

template <class V>
class IdTable {
 public:
  // Room for at most max_keys different ids.
  explicit IdTable(std::size_t max_keys) {
    std::size_t size = 16;
    while (size < max_keys * 2) size <<= 1;
    slots_.resize(size);
  }

  const V* find(std::string_view id) const {
    const Slot& slot = slots_[index_of(id)];
    return slot.used ? &slot.value : nullptr;
  }

  // Adds the id or replaces its value.
  void put(std::string_view id, V value) {
    Slot& slot = slots_[index_of(id)];
    slot.id = id;
    slot.value = std::move(value);
    slot.used = true;
  }

 private:
  struct Slot {
    std::string_view id;
    V value{};
    bool used = false;
  };

  // The slot holding the id, or the free one where it would go; never full,
  // since the table has twice the room it is asked for.
  std::size_t index_of(std::string_view id) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(id) & mask;
    while (slots_[i].used && slots_[i].id != id) i = (i + 1) & mask;
    return i;
  }

  std::vector<Slot> slots_;
};

}  // namespace zelvane::sync
