#pragma once
// How many extra windows pages may open, and how fast. Every way a page, a
// frame or a link reaches an extra window asks here: a resource the page
// starts to load, a new-window request, `open_window`, a deep link that asks
// for a window. A script can do any of these on every run, as can a frame of
// another site; none may fill the desktop. Windows the user asked for with a
// click are not paced here, only counted against the cap: the pace of what
// acts buy (SpendLedger) holds them, and one past it comes here as unasked.
//
// A deep link that moves the main window without a click opens no window
// here but brings the main window forward, and may reload it, as fast as a
// script repeats it: it shares the pace of the unasked windows.
//
// What goes past the bound is refused and counted; the log hears of the
// refusals at the first one and then at most once per report interval, with
// the number refused since the last line. A window the user clicked for and
// the cap refused is told to the user, at most once per tell interval.
//
// Threading: any thread; each call takes one short lock. The clock is read
// under it.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "core/time.hpp"

namespace zelvane::windows {

struct WindowLimits {
  std::size_t max_open = 16;  // extra windows open (or on their way) at once
  // Windows nobody clicked for: one per interval on average, up to `burst`
  // at once after a quiet spell.
  std::chrono::milliseconds interval{1000};
  std::size_t burst = 4;
  std::chrono::seconds report_every{60};
  std::chrono::seconds tell_user_every{10};
};

class WindowBudget {
 public:
  explicit WindowBudget(const core::Clock& clock = core::system_clock(), WindowLimits limits = {});

  // Whether one more extra window may open, with `open` extra windows open
  // now. An admitted window counts as on its way until settle().
  bool admit(std::size_t open, bool by_user);
  // An admitted window was built, or its build failed.
  void settle();
  // Whether a load that opens no window may go ahead now: one the user asked
  // for always does, an unasked one takes its turn in the pace of the
  // unasked windows. A refusal is counted as above.
  bool pace(bool by_user);
  // After the user's own window was refused: true when the user is to be
  // told now, at most once per tell interval.
  bool tell_user();

  const WindowLimits& limits() const noexcept { return limits_; }

 private:
  // Takes one turn in the pace; false when none is due yet.
  bool take_turn(core::SteadyTime now);
  void refuse();
  void report(core::SteadyTime now);

  const core::Clock& clock_;
  const WindowLimits limits_;
  std::mutex mu_;
  std::size_t on_the_way_ = 0;
  // When the paced windows would be all caught up at one per interval; an
  // unasked window may open while that lies less than a burst ahead.
  std::optional<core::SteadyTime> caught_up_;
  std::size_t unreported_ = 0;
  std::optional<core::SteadyTime> last_report_;
  std::optional<core::SteadyTime> last_told_;
};

}  // namespace zelvane::windows
