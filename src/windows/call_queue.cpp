/*
 * Keeps incoming calls in arrival order until their windows are built, with at most one entry per
 * call id.
 */
#include "windows/call_queue.hpp"

#include <algorithm>
#include <utility>

namespace zelvane::windows {

CallWindowQueue::Admit CallWindowQueue::push(CallInfo info, std::size_t open) {
  auto same = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const CallInfo& w) { return w.call_id == info.call_id; });
  if (same != waiting_.end()) {
    // Keeps its place; the newer ring's texts win, as a window built now would show them.
    *same = std::move(info);
    return Admit::Folded;
  }
  // Tested after the fold, so a repeated ring is taken even at the limit. With max_open_ 3, one
  // open window and two waiting rings make 3, and a new call is refused.
  if (open + waiting_.size() >= max_open_) return Admit::Full;
  waiting_.push_back(std::move(info));
  return Admit::Queued;
}

bool CallWindowQueue::drop(std::string_view call_id) {
  const auto before = waiting_.size();
  std::erase_if(waiting_, [&](const CallInfo& w) { return w.call_id == call_id; });
  return waiting_.size() != before;
}

std::optional<CallInfo> CallWindowQueue::pop() {
  if (waiting_.empty()) return std::nullopt;
  CallInfo front = std::move(waiting_.front());
  waiting_.pop_front();
  return front;
}

}  // namespace zelvane::windows
