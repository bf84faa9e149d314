/*
 * Decides whether an event notification is shown and whether it sounds. Desktop switches and
 * do-not-disturb end the decision early with both off. Quiet hours, compared in local minutes of
 * the day, take away only the sound.
 */
#include "live/rules.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace zelvane::live {
namespace {

// An optional sign, then one or more ASCII digits, nothing else.

struct GTzDeleter {
  void operator()(GTimeZone* tz) const { g_time_zone_unref(tz); }
};
struct GDtDeleter {
  void operator()(GDateTime* dt) const { g_date_time_unref(dt); }
};

// The caller owns the returned reference; quiet_active hands it to a unique_ptr that drops it.
GTimeZone* zone_for(const std::string& name) {
  if (!name.empty()) {
    // GLib answers NULL for a name it cannot load (2.68 and later).
    if (GTimeZone* tz = g_time_zone_new_identifier(name.c_str())) return tz;
  }
  if (GTimeZone* tz = g_time_zone_new_local()) return tz;
  return g_time_zone_new_utc();
}

}  // namespace

bool quiet_active(const Quiet& quiet, core::SysTime now) {
  if (!quiet.enabled) return false;
  const auto from = parse_hhmm(quiet.from);
  const auto to = parse_hhmm(quiet.to);
  // Equal ends count as no window at all, not as a whole day.
  if (!from || !to || *from == *to) return false;

  std::unique_ptr<GTimeZone, GTzDeleter> tz(zone_for(quiet.tz));
  const auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::unique_ptr<GDateTime, GDtDeleter> utc(g_date_time_new_from_unix_utc(secs));
  if (!utc) return false;
  std::unique_ptr<GDateTime, GDtDeleter> local(g_date_time_to_timezone(utc.get(), tz.get()));
  if (!local) return false;
  const int m = g_date_time_get_hour(local.get()) * 60 + g_date_time_get_minute(local.get());
  int day = g_date_time_get_day_of_week(local.get()) % 7;  // GLib: 1 Monday .. 7 Sunday

  // With 22:00 to 07:00 (1320 to 420), Sunday 06:30 is m = 390, so day 0 becomes (0 + 6) % 7 = 6
  // and Saturday's setting decides.
  if (*from > *to && m < *to) day = (day + 6) % 7;  // the window began the day before
  if (!quiet.days.empty() && std::find(quiet.days.begin(), quiet.days.end(), day) == quiet.days.end()) {
    return false;
  }
  // The start minute is inside the window, the end minute outside.
  if (*from < *to) return *from <= m && m < *to;
  return m >= *from || m < *to;
}

Allowed notification_allowed(const EffectContext& ctx, std::string_view desktop_module,
                             std::string_view server_module) {
  const auto& desk = ctx.desktop_prefs;
  if (!desk.enabled) return {};
  // Only an explicit false blocks; a module without an entry passes.
  if (const auto it = desk.modules.find(std::string(desktop_module)); it != desk.modules.end() && !it->second) {
    return {};
  }
  if (ctx.dnd) return {};
  const auto& mods = ctx.server_prefs.modules;
  const auto entry = mods.find(std::string(server_module));
  const bool has = entry != mods.end();
  Allowed out;
  // A module the server does not list counts as on for both. The two answers are independent, so a
  // module can be silent yet shown.
  out.show = has ? entry->second.system : true;
  out.sound = (has ? entry->second.sound : true) && ctx.server_prefs.sound && desk.sound &&
              !quiet_active(ctx.server_prefs.quiet, ctx.now);
  return out;
}

}  // namespace zelvane::live
