#pragma once
// Node id -> the node's path in the remote map, for one pass of the user's
// moves. A round that renames thousands of folders re-places every node
// below each, so the table keeps ids and paths as views into text it owns
// and never frees while it lives: a place costs a bump of a block and no
// heap block of its own, and a view handed out stays valid (naming the path
// as it was then) however the node moves on.
//
// Threading: owned by one round.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zelvane::sync {

class NodePlaces {
 public:
  // Room for this many ids before the table grows.
  void reserve(std::size_t ids) {
    if (ids * 2 > slots_.size()) rehash(ids * 2);
  }

  // The node's path; none when the node has none.
  std::optional<std::string_view> find(std::string_view id) const {
    if (used_ == 0) return std::nullopt;
    const Slot& s = slots_[index_of(id)];
    if (s.id.data() == nullptr) return std::nullopt;
    return s.path;
  }

  // The node's path; throws std::out_of_range when it has none, as a map's
  // at() does.
  std::string_view at(std::string_view id) const {
    const auto path = find(id);
    if (!path) throw std::out_of_range("node without a place");
    return *path;
  }

  // Gives the node the path (its first, or in place of the one it had).
  void put(std::string_view id, std::string_view path) {
    if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(slots_.size() * 2, 64));
    Slot& s = slots_[index_of(id)];
    if (s.id.data() == nullptr) {
      s.id = keep(id);
      ++used_;
    }
    s.path = keep(path);
  }

  void erase(std::string_view id) {
    if (used_ == 0) return;
    const std::size_t n = slots_.size();
    std::size_t hole = index_of(id);
    if (slots_[hole].id.data() == nullptr) return;
    slots_[hole] = Slot{};
    --used_;
    // Backward shift: a later slot of the run moves into the hole unless its
    // search starts after the hole (cyclically), so every search still stops
    // only at a free slot past its key.
    for (std::size_t i = next(hole, n); slots_[i].id.data() != nullptr; i = next(i, n)) {
      const std::size_t home = start(slots_[i].id, n);
      const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      slots_[hole] = slots_[i];
      slots_[i] = Slot{};
      hole = i;
    }
  }

 private:
  struct Slot {
    std::string_view id;  // data() null: free
    std::string_view path;
  };
  static constexpr std::size_t kBlock = 64 * 1024;

  static std::size_t next(std::size_t i, std::size_t n) { return i + 1 == n ? 0 : i + 1; }
  static std::size_t start(std::string_view id, std::size_t n) { return std::hash<std::string_view>{}(id) % n; }

  std::size_t index_of(std::string_view id) const {
    const std::size_t n = slots_.size();
    std::size_t i = start(id, n);
    while (slots_[i].id.data() != nullptr && slots_[i].id != id) i = next(i, n);
    return i;
  }

  void rehash(std::size_t n) {
    std::vector<Slot> old(n);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.id.data() != nullptr) slots_[index_of(s.id)] = s;
    }
  }

  // A copy of the text that lives as long as the table; never null, so an
  // empty id or path is still a used slot.
  std::string_view keep(std::string_view text) {
    static constexpr char kEmpty[1] = {};
    if (text.empty()) return {kEmpty, 0};
    if (text.size() > kBlock - filled_) {
      if (text.size() > kBlock / 4) {
        blocks_.push_back(std::make_unique<char[]>(text.size() + 1));
        std::memcpy(blocks_.back().get(), text.data(), text.size());
        return {blocks_.back().get(), text.size()};
      }
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      filled_ = 0;
      top_ = blocks_.back().get();
    }
    char* at = top_ + filled_;
    std::memcpy(at, text.data(), text.size());
    filled_ += text.size();
    return {at, text.size()};
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* top_ = nullptr;
  std::size_t filled_ = kBlock;  // bytes used of the current block; none is there at first
};

}  // namespace zelvane::sync
