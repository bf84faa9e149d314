#pragma once
// The notification rules: whether an event notification may be shown and
// whether it may make a sound, from the desktop switches, the server
// preferences, do-not-disturb and quiet hours.
//
// Threading: pure apart from reading the platform's time-zone database
// (GLib loads and caches it); safe on any thread.

#include <string_view>

#include "core/time.hpp"
#include "live/event_context.hpp"
#include "live/server_prefs.hpp"  // parse_hhmm

namespace zelvane::live {

struct Allowed {
  bool show = false;
  bool sound = false;
  bool operator==(const Allowed&) const = default;
};


// Whether `now` falls inside the quiet hours, in the zone the preferences
// name (the system zone when empty or unknown, UTC when even that fails).
bool quiet_active(const Quiet& quiet, core::SysTime now);

Allowed notification_allowed(const EffectContext& ctx, std::string_view desktop_module,
                             std::string_view server_module);

}  // namespace zelvane::live
