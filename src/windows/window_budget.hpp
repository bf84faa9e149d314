#pragma once
// How many extra windows pages may open, and how fast. A Tarsel page that
// starts to load a resource gets it in a window of its own, and a script can
// do that on every run, as can a frame of another site that sends the top
// window to a resource; neither may fill the desktop. Windows the user asked
// for with a click are never paced, only counted against the cap.
//
// What goes past the bound is refused and counted; the log hears of the
// refusals at the first one and then at most once per report interval, with
// the number refused since the last line.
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
};

class WindowBudget {
 public:
  explicit WindowBudget(const core::Clock& clock = core::system_clock(), WindowLimits limits = {});

  // Whether one more extra window may open, with `open` extra windows open
  // now. An admitted window counts as on its way until settle().
  bool admit(std::size_t open, bool by_user);
  // An admitted window was built, or its build failed.
  void settle();

  const WindowLimits& limits() const noexcept { return limits_; }

 private:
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
};

}  // namespace zelvane::windows
