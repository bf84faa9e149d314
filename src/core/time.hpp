#pragma once
// Time stamps and the clock seam. Text forms follow RFC 3339; the formatter
// writes UTC with a fraction only when it is not zero and never with trailing
// zeros. Code that needs "now" takes a Clock so that tests can move time.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelvane::core {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

// "2026-03-04T09:15:02Z", "2026-03-04T09:15:02.5Z", "...02.123456789Z".
std::string format_rfc3339_utc(SysTime t);

// "2026-03-04T09:15:02Z", "2026-03-04t10:15:02.25+01:00", ... to the instant.
// Accepts 'T'/'t', 'Z'/'z' or a ±hh:mm offset, and a fraction of 1 to 9
// digits. Refused: out-of-range fields (month 13, 31 April, 29 February
// outside leap years, hour 24), a leap second (":60": the instant it names
// cannot be told apart on this clock), a space instead of 'T', more than 9
// fraction digits, instants outside 64-bit nanoseconds (about 1678 to
// 2262), and anything before or after the stamp.
Result<SysTime> parse_rfc3339(std::string_view text);

// Threading: implementations may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for stamps that are stored or shown.
  virtual SysTime now() const = 0;
  // Monotonic time, for time-outs and intervals.
  virtual SteadyTime steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SysTime now() const override;
  SteadyTime steady_now() const override;
};

// The process-wide real clock.
Clock& system_clock();

}  // namespace zelvane::core
