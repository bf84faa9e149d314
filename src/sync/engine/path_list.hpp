#pragma once
// The paths one round reconciles, in order, packed into one buffer: the list
// lives beside the whole pair state, the scan and the remote map, where a
// vector of strings would cost a string and most often a heap block per path.
//
// Threading: owned by one round.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::sync {

class PathList {
 public:
  class const_iterator {
   public:
    const_iterator(const PathList& list, std::size_t i) : list_(&list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const PathList* list_;
    std::size_t i_;
  };

  void reserve(std::size_t paths, std::size_t bytes) {
    ends_.reserve(paths);
    text_.reserve(bytes);
  }
  void push_back(std::string_view path) {
    text_.append(path);
    ends_.push_back(text_.size());
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  const_iterator begin() const { return {*this, 0}; }
  const_iterator end() const { return {*this, ends_.size()}; }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // one past each path's last byte
};

}  // namespace zelvane::sync
