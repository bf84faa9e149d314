#pragma once
// The web application's desktop preferences: notification switches, memory
// saver, start at login and the two sync bandwidth limits.
//
// Threading: set_desktop_prefs runs on the main thread (short local work).
// It holds the settings mutex only while it changes the record, releases it
// before the autostart facility and the save, and takes the settings mutex
// before the background connection's mutex when it hands over the switches.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/autostart.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/managed.hpp"
#include "core/settings.hpp"

namespace zelvane::core {

inline constexpr std::array<std::string_view, 9> KNOWN_MODULES = {
    "chat", "mentions", "mail", "calendar", "tasks", "approvals", "vaulto", "calls", "other"};

inline constexpr std::uint32_t MAX_RATE_KBPS = 1000000;

// The command's `prefs` argument; an unset field leaves the setting alone.
struct PrefsInput {
  std::optional<NotifPrefs> notifications;
  std::optional<bool> memory_saver;
  std::optional<bool> autostart;
  std::optional<std::uint32_t> sync_up_kbps;
  std::optional<std::uint32_t> sync_down_kbps;
};

// Reads `prefs`: an object whose known keys may be missing or null; a value of
// the wrong type or out of range rejects the whole argument. A partial
// `notifications` object takes the record's defaults for what it leaves out.
Result<PrefsInput> read_prefs_input(const json::Value& prefs);

// Drops every module name that is not one of KNOWN_MODULES.
void keep_known_modules(NotifPrefs& prefs);

struct DesktopPrefsContext {
  SettingsStore& settings;
  const Managed& managed;
  AutostartFacility& autostart;
  // Hands the new switches to the running session's own copy; empty when no
  // session runs. Called with the settings mutex held (settings first, then
  // the session's lock).
  std::function<void(const NotifPrefs&)> session_switches;
  // Restarts folder synchronisation so the stored limits take effect.
  std::function<void()> start_sync;
};

// Applies the preferences, saves the settings, hands the switches to a
// running session and restarts sync. Failures of the autostart facility and
// of the save are logged, never returned.
void set_desktop_prefs(const DesktopPrefsContext& ctx, const PrefsInput& prefs);

}  // namespace zelvane::core
