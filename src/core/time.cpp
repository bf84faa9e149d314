/*
 * Converts between nanosecond instants and RFC 3339 text and supplies the real clocks. Formatting
 * splits an instant into day, second and fraction; parsing checks the fixed character positions
 * first, then the variable tail of fraction and zone, and tests the range in whole seconds before
 * going to nanoseconds.
 */
#include "core/time.hpp"

#include <fmt/format.h>

namespace zelvane::core {

std::string format_rfc3339_utc(SysTime t) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the remainder non-negative before 1970: half a second
  // before the epoch becomes 1969-12-31 plus 23:59:59.5.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;
  const auto secs = floor<seconds>(since_midnight);
  const hh_mm_ss<seconds> hms{secs};
  const long long nanos = (since_midnight - secs).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes 005000000 and then 005.
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace zelvane::core

namespace zelvane::core {

namespace {

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<SysTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return fail("invalid time stamp"); };
  int y, mo, d, h, mi, sec;
  // The length test comes before s[4], so the fixed positions up to index 18 are in bounds for the
  // direct accesses that follow.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();

  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
    if (n == 0 || n > 9) return bad();
    // Scales the fraction to nanoseconds by filling up with zeros: .25 gives 250000000.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[pos + i] - '0' : 0);
    pos += n;
  }

  if (pos >= s.size()) return bad();
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = hours{oh} + minutes{om};
    // The offset is subtracted later, so 10:15:02+01:00 gives 09:15:02 UTC.
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  // Nanoseconds in 64 bits reach the years 1678 to 2262; whole seconds first
  // so that a far year cannot overflow.
  const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  // Both boundary seconds are refused too, so adding up to 999999999 ns below cannot overflow.
  if (whole <= floor<seconds>(SysTime::min()) || whole >= floor<seconds>(SysTime::max())) {
    return fail("time stamp out of range");
  }
  return SysTime{whole} + nanoseconds{nanos};
}

SysTime SystemClock::now() const {
  // The system clock's own tick may be coarser than a nanosecond, so the cast brings it to
  // SysTime's unit.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace zelvane::core
