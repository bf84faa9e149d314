/*
 * Admits extra windows by a cap and a pace that share one mutex. admit() reserves a place that
 * settle() must give back, or it counts against the cap for good. Unasked loads through pace()
 * draw on the same turns as unasked windows.
 */
#include "windows/window_budget.hpp"

#include "core/log.hpp"

namespace zelvane::windows {

WindowBudget::WindowBudget(const core::Clock& clock, WindowLimits limits) : clock_(clock), limits_(limits) {}

bool WindowBudget::admit(std::size_t open, bool by_user) {
  std::lock_guard lock(mu_);
  // The cap comes first, so a request it refuses uses up no paced turn.
  if (open + on_the_way_ >= limits_.max_open) {
    refuse();
    return false;
  }
  const auto now = clock_.steady_now();
  if (!by_user && !take_turn(now)) {
    refuse();
    return false;
  }
  ++on_the_way_;
  // Refusals a quiet spell left untold are told with the next window.
  if (unreported_ > 0 && now - *last_report_ >= limits_.report_every) report(now);
  return true;
}

void WindowBudget::settle() {
  std::lock_guard lock(mu_);
  if (on_the_way_ > 0) --on_the_way_;
}

bool WindowBudget::pace(bool by_user) {
  if (by_user) return true;
  std::lock_guard lock(mu_);
  const auto now = clock_.steady_now();
  if (take_turn(now)) return true;
  refuse();
  return false;
}

bool WindowBudget::tell_user() {
  std::lock_guard lock(mu_);
  const auto now = clock_.steady_now();
  if (last_told_ && now - *last_told_ < limits_.tell_user_every) return false;
  last_told_ = now;
  return true;
}

bool WindowBudget::take_turn(core::SteadyTime now) {
  const auto due = caught_up_ && *caught_up_ > now ? *caught_up_ : now;
  // A burst of 0 acts as 1. With 4 and 1 s, turns at time 0 fall due at 0, 1, 2 and 3 s; a fifth
  // is refused.
  const auto ahead = static_cast<std::chrono::milliseconds::rep>(limits_.burst > 0 ? limits_.burst - 1 : 0);
  if (due - now > limits_.interval * ahead) return false;
  caught_up_ = due + limits_.interval;
  return true;
}

void WindowBudget::refuse() {
  ++unreported_;
  const auto now = clock_.steady_now();
  // The first refusal reports at once and sets last_report_, which admit() relies on when it
  // dereferences it with unreported_ above zero.
  if (!last_report_ || now - *last_report_ >= limits_.report_every) report(now);
}

void WindowBudget::report(core::SteadyTime now) {
  log::warn(log::target::app, "sınırı aşan {} pencere isteği reddedildi", unreported_);
  unreported_ = 0;
  last_report_ = now;
}

}  // namespace zelvane::windows
