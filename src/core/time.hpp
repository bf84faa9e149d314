#pragma once
// Time stamps. Text forms follow RFC 3339 in UTC; the fraction is written only
// when it is not zero and never with trailing zeros.

#include <chrono>
#include <string>

namespace zelvane::core {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-03-04T09:15:02Z", "2026-03-04T09:15:02.5Z", "...02.123456789Z".
std::string format_rfc3339_utc(SysTime t);

}  // namespace zelvane::core
