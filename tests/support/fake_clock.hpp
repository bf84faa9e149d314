#pragma once
// A clock that only moves when a test moves it. Both the wall clock and the
// steady clock advance together; set_now() jumps the wall clock alone, as a
// user changing the system time would.
//
// Threading: any thread may read or advance it; listeners run on the thread
// that advances, outside the clock's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/time.hpp"

namespace zelvane::test {

class FakeClock final : public core::Clock {
 public:
  // Starts at 2026-01-02T03:04:05Z by default.
  FakeClock();
  explicit FakeClock(core::SysTime start);

  core::SysTime now() const override;
  core::SteadyTime steady_now() const override;

  void advance(std::chrono::nanoseconds d);
  void set_now(core::SysTime t);

  // Called after every advance or jump; returns an id for remove_listener.
  std::uint64_t add_listener(std::function<void()> listener);
  void remove_listener(std::uint64_t id);

 private:
  void notify();

  mutable std::mutex mu_;
  core::SysTime now_;
  core::SteadyTime steady_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
};

}  // namespace zelvane::test
