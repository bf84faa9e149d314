#include "live/rules.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zelvane::live {
namespace {

// An optional sign, then one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (v > kMax + (neg ? 1 : 0)) return std::nullopt;
  if (neg) return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

struct GTzDeleter {
  void operator()(GTimeZone* tz) const { g_time_zone_unref(tz); }
};
struct GDtDeleter {
  void operator()(GDateTime* dt) const { g_date_time_unref(dt); }
};

GTimeZone* zone_for(const std::string& name) {
  if (!name.empty()) {
    // GLib answers NULL for a name it cannot load (2.68 and later).
    if (GTimeZone* tz = g_time_zone_new_identifier(name.c_str())) return tz;
  }
  if (GTimeZone* tz = g_time_zone_new_local()) return tz;
  return g_time_zone_new_utc();
}

}  // namespace

std::optional<int> parse_hhmm(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto h = parse_int(text.substr(0, colon));
  const auto m = parse_int(text.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  if (*h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

bool quiet_active(const Quiet& quiet, core::SysTime now) {
  if (!quiet.enabled) return false;
  const auto from = parse_hhmm(quiet.from);
  const auto to = parse_hhmm(quiet.to);
  if (!from || !to || *from == *to) return false;

  std::unique_ptr<GTimeZone, GTzDeleter> tz(zone_for(quiet.tz));
  const auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::unique_ptr<GDateTime, GDtDeleter> utc(g_date_time_new_from_unix_utc(secs));
  if (!utc) return false;
  std::unique_ptr<GDateTime, GDtDeleter> local(g_date_time_to_timezone(utc.get(), tz.get()));
  if (!local) return false;
  const int m = g_date_time_get_hour(local.get()) * 60 + g_date_time_get_minute(local.get());
  int day = g_date_time_get_day_of_week(local.get()) % 7;  // GLib: 1 Monday .. 7 Sunday

  if (*from > *to && m < *to) day = (day + 6) % 7;  // the window began the day before
  if (!quiet.days.empty() && std::find(quiet.days.begin(), quiet.days.end(), day) == quiet.days.end()) {
    return false;
  }
  if (*from < *to) return *from <= m && m < *to;
  return m >= *from || m < *to;
}

Allowed notification_allowed(const EffectContext& ctx, std::string_view desktop_module,
                             std::string_view server_module) {
  const auto& desk = ctx.desktop_prefs;
  if (!desk.enabled) return {};
  if (const auto it = desk.modules.find(std::string(desktop_module)); it != desk.modules.end() && !it->second) {
    return {};
  }
  if (ctx.dnd) return {};
  const auto& mods = ctx.server_prefs.modules;
  const auto entry = mods.find(std::string(server_module));
  const bool has = entry != mods.end();
  Allowed out;
  out.show = has ? entry->second.system : true;
  out.sound = (has ? entry->second.sound : true) && ctx.server_prefs.sound && desk.sound &&
              !quiet_active(ctx.server_prefs.quiet, ctx.now);
  return out;
}

}  // namespace zelvane::live
