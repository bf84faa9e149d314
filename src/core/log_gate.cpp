/*
 * Thins out floods of similar log records by counting those over a per-period allowance. admit
 * decides record by record and, like flush, reports an earlier count once it is due. Both decide
 * under the gate's mutex and write after releasing it. A registry of living gates lets tests reset
 * them together.
 */
#include "core/log_gate.hpp"

#include <algorithm>
#include <vector>

namespace zelvane::log {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<RecordGate*> gates;
};

// Never freed: a gate kept for the life of the process may be reached by a
// thread that still logs while the process ends.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

RecordGate::RecordGate(Level level, std::string_view target, std::string kind, Limits limits)
    : level_(level), target_(target), kind_(std::move(kind)), limits_(limits) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.gates.push_back(this);
}

RecordGate::~RecordGate() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.gates, this);
}

// Takes the held count and zeroes it, so no record is counted in two reports. admit also waits
// until the oldest held record is a period old; flush skips that, but both keep reports a period
// apart.
RecordGate::Due RecordGate::count_due_locked(core::SteadyTime now, bool held_a_period) {
  Due due;
  if (held_ == 0 || (held_a_period && now - held_since_ < limits_.period)) return due;
  if (last_count_ && now - *last_count_ < limits_.period) return due;
  due.held = held_;
  due.span = std::chrono::duration_cast<std::chrono::seconds>(now - held_since_);
  held_ = 0;
  last_count_ = now;
  return due;
}

bool RecordGate::admit(core::SteadyTime now) {
  Due due;
  bool pass = false;
  {
    std::lock_guard lock(mu_);
    due = count_due_locked(now, true);
    if (!window_start_ || now < *window_start_ || now - *window_start_ >= limits_.period) {
      // A flood goes on when the period before held records back and ended
      // just now; after a quiet period the burst is allowed again.
      flooding_ = window_start_ && held_in_window_ > 0 && now >= *window_start_ &&
                  now - *window_start_ < 2 * limits_.period;
      window_start_ = now;
      passed_ = 0;
      held_in_window_ = 0;
    }
    // With a 10 s period and a window opened at 0 s that held records, a record at 15 s starts a
    // steady window, one at 25 s a burst window.
    if (passed_ < (flooding_ ? limits_.steady : limits_.burst)) {
      ++passed_;
      pass = true;
    } else {
      due.notice = held_in_window_ == 0 && !flooding_;
      // held_ runs on across windows until reported, while held_in_window_ restarts with each
      // window.
      if (held_ == 0) held_since_ = now;
      ++held_;
      ++held_in_window_;
    }
  }
  write_due(due);
  return pass;
}

void RecordGate::flush(core::SteadyTime now) {
  Due due;
  {
    std::lock_guard lock(mu_);
    due = count_due_locked(now, false);
  }
  write_due(due);
}

void RecordGate::write_due(const Due& due) const {
  if (due.held > 0) {
    log(level_, target_, "{}: son {} saniyede {} benzer kayıt yazılmadı", kind_, due.span.count(), due.held);
  }
  if (due.notice) log(level_, target_, "{}: çok sık; benzer kayıtlar bir süre yalnızca sayılacak", kind_);
}

void RecordGate::reset() {
  std::lock_guard lock(mu_);
  window_start_.reset();
  passed_ = 0;
  held_in_window_ = 0;
  flooding_ = false;
  held_ = 0;
  held_since_ = {};
  last_count_.reset();
}

// Locks the registry first, then each gate; taking them in reverse elsewhere could deadlock.
void reset_gates_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (RecordGate* g : r.gates) g->reset();
}

}  // namespace zelvane::log
