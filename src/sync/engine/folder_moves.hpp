#pragma once
// The folder moves a round has carried, in the order they were sent, and
// where a path is once they are: each move took along whatever was at its
// folder or below it then, so an item in a folder that moved, which then
// moved into another folder that moved later, is where the last of them
// left it.
//
// A round that renames thousands of folders asks this for every base that
// left its place: each answer costs a look-up per level of the path and per
// move that applies to it, never a look at every move carried.
//
// Threading: inside the round, on the blocking pool.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvane::sync {

class FolderMoves {
 public:
  void emplace_back(std::string from, std::string to);
  // Takes back the last move carried (its chain was undone).
  void pop_back();
  bool empty() const { return moves_.empty(); }
  // Where the item that was at p is after the moves, in order.
  std::string now_at(std::string_view p) const;

 private:
  std::vector<std::pair<std::string, std::string>> moves_;
  // Folder a move left -> the moves that left it, in the order sent; hashed,
  // as each answer looks up every level of the path.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> by_from_;
};

}  // namespace zelvane::sync
