#include "shell/session.hpp"

#include <utility>

#include "core/digest.hpp"
#include "core/log.hpp"
#include "manifest/permissions.hpp"
#include "shell/state.hpp"
#include "tray/tray_api.hpp"
#include "sync/sync_api.hpp"
#include "live/live_api.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"

namespace zelvane::shell {

void start_session(State& state, std::string_view server, std::string_view token, std::string_view user_id) {
  // The old task is told to stop before anything new exists.
  stop_session(state);

  auto rest = net::build_tarsel_client(state.net, false);
  auto ws = rest ? net::build_tarsel_client(state.net, true) : rest;
  if (!rest || !ws) {
    log::warn(log::target::app, "HTTP istemcisi kurulamadı");
    return;
  }

  SessionStart start;
  start.server = std::string(server);
  start.token = std::string(token);
  start.user_id = std::string(user_id);
  start.tarsel = net::new_tarsel_session(server, token, *rest);
  start.ws_client = *ws;
  const std::string key = core::sha256_hex(server);
  start.cursor_path = (state.data_dir / ("cursor-" + key + ".json")).string();
  start.avatar_dir = (state.data_dir / ("avatars-" + key)).string();
  // Every session's stop cell starts at a value no other session used.
  start.epoch = state.session_epoch.fetch_add(1);

  std::shared_ptr<SessionHandle> handle;
  handle = state.live().make_session(start);

  if (handle) {
    // Another start may have slipped in since the stop above: its task must
    // end too, or two background connections would notify twice.
    auto displaced = state.session.exchange(handle);
    if (displaced) state.live().signal_session_stop(*displaced);
    state.live().spawn_session(handle);
  }

  state.sync().set_session(start.tarsel, start.server);
  state.sync().start();
  state.tray_api().refresh_status();
}

void stop_session(State& state) {
  state.session_generation.fetch_add(1);
  // Signalled under the session lock, so a concurrent reader of the session
  // sees either the old handle or none.
  state.session.with([&](std::shared_ptr<SessionHandle>& slot) {
    auto handle = std::exchange(slot, nullptr);
    if (handle) state.live().signal_session_stop(*handle);
  });
  state.conn_state.set(DesktopState::Idle);
}

namespace {

// The user id of the first account of `server`; none without one.
std::optional<std::string> account_user_id(State& state, const std::string& server) {
  std::lock_guard lock(state.settings.mutex());
  for (const auto& account : state.settings.record().accounts) {
    if (account.server == server) return account.user_id;
  }
  return std::nullopt;
}

void restart_settled(State& state) {
  if (state.session_restarts.fetch_sub(1) != 1) return;
  for (auto& fn : state.restart_waiters.exchange({})) fn();
}

}  // namespace

void restart_session(State& state) {
  const auto server = state.server_url();
  if (!server) return;
  // Without an account that has a user id the token is not worth asking for.
  if (!account_user_id(state, *server)) return;
  const std::uint64_t generation = state.session_generation.load();
  state.session_restarts.fetch_add(1);
  auto lookup = [&state, server = *server, generation] {
    const auto token = state.tokens ? state.tokens->get_token(server) : std::nullopt;
    // A stop (a switch, an unlink, a new link) while the keyring answered
    // leaves this restart out of date; the account is read again for the
    // same reason.
    if (token && state.session_generation.load() == generation && state.server_url() == server) {
      if (const auto user_id = account_user_id(state, server)) start_session(state, server, *token, *user_id);
    }
    if (!state.shell || !runtime::ui::post([&state] { restart_settled(state); })) restart_settled(state);
  };
  if (state.runtime) {
    auto shared = std::make_shared<decltype(lookup)>(std::move(lookup));
    if (state.runtime->post_blocking([shared] { (*shared)(); })) return;
    state.session_restarts.fetch_sub(1);  // stopping: the program is ending
    return;
  }
  lookup();
}

void when_restarts_settled(State& state, std::function<void()> fn) {
  if (state.session_restarts.load() == 0) return fn();
  state.restart_waiters.with([&](std::vector<std::function<void()>>& waiters) { waiters.push_back(std::move(fn)); });
  // The last restart may have settled meanwhile, before the waiter was in.
  if (state.session_restarts.load() == 0) {
    for (auto& w : state.restart_waiters.exchange({})) w();
  }
}

void add_runtime_capability(State& state, std::string_view server) {
  if (state.permissions) (void)manifest::add_runtime_capability(*state.permissions, std::string(server));
}

bool session_linked(const State& state) { return state.session.get() != nullptr; }

}  // namespace zelvane::shell
