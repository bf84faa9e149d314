#include "sync/engine/folder_moves.hpp"

#include <algorithm>

#include "sync/local/paths.hpp"

namespace zelvane::sync {

void FolderMoves::emplace_back(std::string from, std::string to) {
  by_from_[from].push_back(moves_.size());
  moves_.emplace_back(std::move(from), std::move(to));
}

void FolderMoves::pop_back() {
  if (moves_.empty()) return;
  const auto f = by_from_.find(moves_.back().first);
  f->second.pop_back();
  if (f->second.empty()) by_from_.erase(f);
  moves_.pop_back();
}

std::string FolderMoves::now_at(std::string_view p) const {
  std::string at(p);
  // The moves before `next` were passed: they no longer apply.
  for (std::size_t next = 0; !by_from_.empty();) {
    // The first move from `next` on that left `at` or a folder above it;
    // those between them left elsewhere, as `at` stands.
    std::size_t first = moves_.size();
    for (std::string_view folder = at;;) {
      if (const auto f = by_from_.find(folder); f != by_from_.end()) {
        const auto i = std::lower_bound(f->second.begin(), f->second.end(), next);
        if (i != f->second.end()) first = std::min(first, *i);
      }
      folder = parent_path(folder);
      // "" is the root, which no path is below.
      if (folder.empty()) break;
    }
    if (first == moves_.size()) break;
    const auto& [from, to] = moves_[first];
    at = to + at.substr(from.size());
    next = first + 1;
  }
  return at;
}

}  // namespace zelvane::sync
