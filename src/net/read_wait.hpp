#pragma once
// The read time-out of one transfer: a wait without any byte moving, however
// long the transfer runs as a whole, so a slow but live answer is never cut
// (libcurl's low-speed guard would cut it).
//
// Threading: owned by the thread that runs the transfer's libcurl callbacks.

#include <chrono>

namespace zelvane::net {

class ReadWait {
 public:
  using Clock = std::chrono::steady_clock;

  // Begins the wait as the transfer starts.
  void start(std::chrono::milliseconds limit) {
    limit_ = limit;
    touch();
  }
  // A byte moved, or a pause of our own (a bandwidth limit) ended.
  void touch() { last_moved_ = Clock::now(); }
  // Asked from libcurl's progress callback, which runs about once a second
  // even while nothing arrives: true, and stalled() from then on, once the
  // wait has run out.
  bool run_out() {
    if (Clock::now() - last_moved_ >= limit_) stalled_ = true;
    return stalled_;
  }
  bool stalled() const { return stalled_; }

 private:
  std::chrono::milliseconds limit_{0};
  Clock::time_point last_moved_ = Clock::now();
  bool stalled_ = false;
};

}  // namespace zelvane::net
