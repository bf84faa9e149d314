#pragma once
// The session's stop cell: one watched 64-bit value. The session start
// creates it with the session's epoch; stopping writes all ones and wakes
// every watcher. Readers compare against the value they saw at their start.
//
// Threading: any thread may read, write or watch. Watchers run on the writing
// thread, outside the cell's lock, and must only hand work elsewhere.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvane::live {

class StopCell {
 public:
  static constexpr std::uint64_t kStopped = std::numeric_limits<std::uint64_t>::max();

  explicit StopCell(std::uint64_t initial) : value_(initial) {}
  StopCell(const StopCell&) = delete;
  StopCell& operator=(const StopCell&) = delete;

  std::uint64_t value() const { return value_.load(); }
  // Never blocks on a watcher's work.
  void write(std::uint64_t v);
  void stop() { write(kStopped); }

  // Called after every write (also one that happened before the call returns
  // is seen through value()); returns an id for unwatch.
  std::uint64_t watch(std::function<void()> fn);
  void unwatch(std::uint64_t id);

 private:
  std::atomic<std::uint64_t> value_;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
};

}  // namespace zelvane::live
