#pragma once
// Incoming-call windows waiting to be built. A flood of rings with distinct
// call ids must not turn into a flood of windows (each one a web view with a
// web process of its own): at most `max_open` call windows exist or wait at
// once, a ring beyond that gets no window (its notification still shows),
// a repeated ring of a waiting call is folded into the waiting one, and a
// call that ended before its window was built is dropped.
//
// Threading: none of its own; the call windows use it on the main thread.

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

#include "windows/call_info.hpp"

namespace zelvane::windows {

inline constexpr std::size_t kMaxCallWindows = 3;

class CallWindowQueue {
 public:
  explicit CallWindowQueue(std::size_t max_open = kMaxCallWindows) : max_open_(max_open) {}

  enum class Admit { Queued, Folded, Full };
  // `open`: the call windows that exist now.
  Admit push(CallInfo info, std::size_t open);
  // The call ended: its waiting ring is dropped. True when one was waiting.
  bool drop(std::string_view call_id);
  // The oldest waiting ring.
  std::optional<CallInfo> pop();

  bool empty() const { return waiting_.empty(); }
  std::size_t size() const { return waiting_.size(); }
  std::size_t max_open() const { return max_open_; }

 private:
  std::size_t max_open_;
  std::deque<CallInfo> waiting_;
};

}  // namespace zelvane::windows
