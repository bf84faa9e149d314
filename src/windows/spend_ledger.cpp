/*
 * Grants or refuses turns by time alone, with no timers. SpendLedger takes its lock, reads the
 * clock under it and passes that time to the unlocked pacers.
 */
#include "windows/spend_ledger.hpp"

namespace zelvane::windows {

bool Pace::take(core::SteadyTime now) {
  if (burst_ == 0) return false;
  const auto due = caught_up_ && *caught_up_ > now ? *caught_up_ : now;
  // With a burst of 8 and 2 s, eight turns at time 0 fall due at 0, 2, up to 14 s; the ninth is 16
  // s ahead, past 14, and is refused without moving caught_up_.
  if (due - now > interval_ * static_cast<std::chrono::milliseconds::rep>(burst_ - 1)) return false;
  caught_up_ = due + interval_;
  return true;
}

bool AtMostOnce::take(core::SteadyTime now) {
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

SpendLedger::SpendLedger(const core::Clock& clock, SpendLimits limits)
    : clock_(clock),
      acts_(limits.act_burst, limits.act_interval),
      unasked_downloads_(limits.unasked_burst, limits.unasked_interval),
      unasked_prints_(limits.unasked_burst, limits.unasked_interval),
      refused_told_(limits.tell_refused_every) {}

bool SpendLedger::take_act() {
  std::lock_guard lock(mu_);
  return acts_.take(clock_.steady_now());
}

bool SpendLedger::spend(Spent what, bool by_user) {
  std::lock_guard lock(mu_);
  const auto now = clock_.steady_now();
  // A refused act turn changes nothing, so the user's effect falls through to the unasked pace.
  if (by_user && acts_.take(now)) return true;
  return (what == Spent::Download ? unasked_downloads_ : unasked_prints_).take(now);
}

bool SpendLedger::tell_refused_download() {
  std::lock_guard lock(mu_);
  return refused_told_.take(clock_.steady_now());
}

}  // namespace zelvane::windows
