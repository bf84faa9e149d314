#include "core/desktop_prefs.hpp"

#include <algorithm>

#include "core/settings_json.hpp"

namespace zelvane::core {

namespace {

// A key that is absent or null leaves the field unset; anything else must
// read as T.
template <class T>
Status read_optional(const json::Value& object, const char* key, std::optional<T>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  auto value = json::from_value<T>(*it);
  if (!value) return fail(std::string(key) + ": " + value.error().text());
  out = std::move(*value);
  return {};
}

}  // namespace

Result<PrefsInput> read_prefs_input(const json::Value& prefs) {
  if (!prefs.is_object()) return fail("prefs: expected an object");
  PrefsInput in;
  Status st;
  if (!(st = read_optional(prefs, "notifications", in.notifications)) ||
      !(st = read_optional(prefs, "memory_saver", in.memory_saver)) ||
      !(st = read_optional(prefs, "autostart", in.autostart)) ||
      !(st = read_optional(prefs, "sync_up_kbps", in.sync_up_kbps)) ||
      !(st = read_optional(prefs, "sync_down_kbps", in.sync_down_kbps)))
    return std::unexpected(st.error());
  return in;
}

void keep_known_modules(NotifPrefs& prefs) {
  std::erase_if(prefs.modules, [](const auto& entry) {
    return std::find(KNOWN_MODULES.begin(), KNOWN_MODULES.end(), entry.first) == KNOWN_MODULES.end();
  });
}

void set_desktop_prefs(const DesktopPrefsContext& ctx, const PrefsInput& prefs) {
  {
    std::lock_guard lock(ctx.settings.mutex());
    Settings& s = ctx.settings.record();
    if (prefs.notifications) {
      NotifPrefs n = *prefs.notifications;
      keep_known_modules(n);
      s.notifications = std::move(n);
    }
    if (prefs.memory_saver) s.memory_saver = *prefs.memory_saver;
    if (prefs.sync_up_kbps) s.sync.up_kbps = std::min(*prefs.sync_up_kbps, MAX_RATE_KBPS);
    if (prefs.sync_down_kbps) s.sync.down_kbps = std::min(*prefs.sync_down_kbps, MAX_RATE_KBPS);
  }
  // A managed pin wins silently; start-up has applied it already.
  if (prefs.autostart && !ctx.managed.autostart) set_autostart(ctx.autostart, *prefs.autostart);
  save_settings(ctx.settings);
  if (ctx.session_switches) {
    std::lock_guard settings_lock(ctx.settings.mutex());
    ctx.session_switches(ctx.settings.record().notifications);
  }
  if (ctx.start_sync) ctx.start_sync();
}

}  // namespace zelvane::core
