/*
 * Keeps a wall time and a steady time under one mutex and, after a change to either, runs the
 * registered listeners on the calling thread.
 */
#include "support/fake_clock.hpp"

#include <algorithm>

namespace zelvane::test {

using namespace std::chrono;

FakeClock::FakeClock()
    : FakeClock(core::SysTime{sys_days{year{2026} / January / 2} + hours{3} + minutes{4} + seconds{5}}) {}

// The steady clock starts well away from zero so that "now - interval" stays
// positive in the code under test.
FakeClock::FakeClock(core::SysTime start) : now_(start), steady_(core::SteadyTime{} + hours{1000}) {}

core::SysTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

core::SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::advance(nanoseconds d) {
  {
    // The inner block releases the lock before notify(), which takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    now_ += d;
    steady_ += duration_cast<core::SteadyTime::duration>(d);
  }
  notify();
}

void FakeClock::set_now(core::SysTime t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  notify();
}

std::uint64_t FakeClock::add_listener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_.emplace_back(next_id_, std::move(listener));
  return next_id_++;
}

void FakeClock::remove_listener(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void FakeClock::notify() {
  // Running from a copy lets a listener read the clock or add and remove listeners without
  // deadlock. One removed by another listener during the pass is still called from the copy.
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_) copy.push_back(l.second);
  }
  for (const auto& f : copy) f();
}

}  // namespace zelvane::test
