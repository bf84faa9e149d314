/*
 * Builds a session's shared background record, pairs it with a stop cell, and starts or stops the
 * task that uses both. The order is make_bg_shared, make_session_handle, start_background, since
 * starting needs the record and the cell. The default hooks are process-wide and guarded by their
 * own mutex.
 */
#include "live/session_handle.hpp"

#include <mutex>

#include "core/digest.hpp"
#include "live/background.hpp"
#include "runtime/runtime.hpp"
#include "shell/state.hpp"

namespace zelvane::live {

namespace {
std::mutex g_hooks_mu;
BgHooks g_hooks;
}  // namespace

BgHooks default_bg_hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

void set_default_bg_hooks(BgHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

core::Clock& BgEnv::clock_ref() const { return clock ? *clock : core::system_clock(); }

std::shared_ptr<BgShared> make_bg_shared(shell::State& state, SessionParams params, BgHooks hooks, BgEnv env) {
  auto bg = std::make_shared<BgShared>();
  // Hashed before params.server is moved away below; the key names both the cursor file and the
  // photo directory.
  const std::string key = core::sha256_hex(params.server);
  bg->tarsel = net::new_tarsel_session(params.server, params.token, std::move(params.rest_client));
  bg->server = std::move(params.server);
  bg->user_id = std::move(params.user_id);
  bg->cursor_path = state.data_dir / ("cursor-" + key + ".json");
  bg->avatar_dir = state.data_dir / ("avatars-" + key);
  bg->ws_client = std::move(params.ws_client);
  core::NotifPrefs prefs;
  {
    // Held just for the copy, so later changes to the settings do not reach this record by
    // themselves.
    std::lock_guard lock(state.settings.mutex());
    prefs = state.settings.record().notifications;
  }
  bg->notif_prefs = std::make_shared<shell::Locked<core::NotifPrefs>>(std::move(prefs));
  bg->app = &state;
  bg->managed_previews = state.managed.notification_previews;
  bg->lang = state.lang;
  bg->hooks = std::move(hooks);
  bg->env = std::move(env);
  return bg;
}

shell::SessionHandle make_session_handle(shell::State& state, std::shared_ptr<BgShared> bg) {
  // fetch_add returns the value before the increment, so each session gets its own epoch.
  const std::uint64_t epoch = state.session_epoch.fetch_add(1);
  auto cell = std::make_shared<StopCell>(epoch);
  bg->stop = cell;
  return shell::SessionHandle{std::move(cell), std::move(bg)};
}

core::Status start_background(runtime::Runtime& runtime, const shell::SessionHandle& session) {
  if (!session.bg || !session.stop) return core::fail("no session");
  spawn_background_connection(runtime.io(), session.bg);
  return {};
}

// A handle without a cell is ignored.
void stop_background(const shell::SessionHandle& session) {
  if (session.stop) session.stop->stop();
}

}  // namespace zelvane::live
