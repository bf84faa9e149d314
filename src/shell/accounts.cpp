/*
 * Ties a server's token, its account entry and the running session together, so that they change
 * in a fixed order. Linking checks the page's origin and the token's shape at once, then asks the
 * server on the blocking pool who owns the token before it stores anything and starts the session.
 * Unlinking and removal run the other way: the session and sync stop first, then the token is
 * logged out and deleted. Switching goes through known_account, which validates the address, and
 * activate_known, which carries out the change; removing the active account uses the same pair for
 * its successor.
 */
#include "shell/accounts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>

#include "core/json.hpp"
#include "core/server_address.hpp"
#include "core/url.hpp"
#include "net/tarsel.hpp"
#include "shell/org_name.hpp"
#include "shell/session.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows_api.hpp"
#include "tray/tray_api.hpp"
#include "sync/sync_api.hpp"
#include "securebrowser/secure_browser_api.hpp"
#include "office/office_api.hpp"

namespace zelvane::shell {

inline auto json_fields(core::json::For<MeUser>) {
  using namespace core::json;
  // Only the id is required, since link_session compares it with the page's user id; without a
  // display name the account simply has no user name.
  return std::tuple{required("id", &MeUser::id), field("display_name", &MeUser::display_name)};
}
inline auto json_fields(core::json::For<MeResp>) {
  using namespace core::json;
  return std::tuple{required("user", &MeResp::user)};
}

namespace {

core::Result<net::HttpClientPtr> rest_client(const State& state) {
  auto client = net::build_tarsel_client(state.net, false);
  if (!client) return core::fail(client.error());
  return *client;
}

// Sends and waits, at most `limit`: the client's own time-outs restart with
// every byte, so only an overall limit stops a server that trickles.
net::HttpResult send_within(net::HttpClient& client, net::HttpRequest request, std::chrono::milliseconds limit) {
  // Shared by the waiting thread and the completion. The completion holds its own reference, so a
  // result that arrives after the time-out still writes to live memory.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<net::HttpResult> result;
  };
  auto slot = std::make_shared<Slot>();
  const auto handle = client.send(std::move(request), [slot](net::HttpResult r) {
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  // The predicate covers a result that came before the wait began, as well as spurious wake-ups.
  if (slot->cv.wait_for(lock, limit, [&] { return slot->result.has_value(); })) return std::move(*slot->result);
  // Released before the cancel: a completion that runs meanwhile needs this mutex, and holding it
  // here could block both sides.
  lock.unlock();
  handle.cancel();
  // The cast drops fractions: 60000 ms gives "60 s", while 250 ms gives 0 seconds and is therefore
  // reported as "250 ms".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return std::unexpected(net::TransportError{
      seconds > 0 ? fmt::format("timed out after {} s", seconds)
                  : fmt::format("timed out after {} ms", limit.count())});
}

// Logs a token out on the server; every outcome is ignored.
void logout_blocking(const net::HttpClientPtr& client, const std::string& server, const std::string& token,
                     std::chrono::milliseconds limit) {
  const auto session = net::new_tarsel_session(server, token, client);
  (void)send_within(*client, net::tarsel_request(session, "POST", "/api/v1/auth/logout"), limit);
}

// Logs the server's stored token out (when a client can be built) and
// forgets it; outcomes ignored.
void forget_token(State& state, const std::string& server, std::chrono::milliseconds limit) {
  if (!state.tokens) return;
  if (auto token = state.tokens->get_token(server)) {
    if (auto client = rest_client(state)) logout_blocking(*client, server, *token, limit);
  }
  // Reached whether or not the logout worked or a client could be built, so an unreachable server
  // delays the deletion by at most the limit. The token had to be read before this, as the logout
  // needs it.
  state.tokens->delete_token(server);
}

void stop_session_and_sync(State& state) {
  stop_session(state);
  state.sync().stop();
}

// Steps of an activation after the account was found.
void activate_known(State& state, const std::string& address) {
  // The old session and sync end while the old address is still recorded. restart_session is given
  // no address, so the new one has to be in the record before it is called.
  stop_session_and_sync(state);
  {
    std::lock_guard lock(state.settings.mutex());
    state.settings.record().server = address;
  }
  core::save_settings(state.settings);
  add_runtime_capability(state, address);
  reset_server_brand(state);
  state.tray_api().apply_brand();
  restart_session(state);
  show_main_at(state, kStartPageUrl);
  state.tray_api().refresh();
}

// Checks 1 to 3 of an activation: the normalised address of a known account.
core::Result<std::string> known_account(State& state, std::string_view server) {
  if (core::server_locked(state.managed)) return core::fail("locked");
  auto address = core::normalize_server(server);
  if (!address) return address;
  std::lock_guard lock(state.settings.mutex());
  const auto& accounts = state.settings.record().accounts;
  const bool known =
      std::any_of(accounts.begin(), accounts.end(), [&](const core::Account& a) { return a.server == *address; });
  if (!known) return core::fail("unknown");
  return address;
}

}  // namespace

core::Result<MeResp> parse_me(std::string_view body) { return core::json::read<MeResp>(body); }

bool valid_token_shape(std::string_view token) {
  if (token.size() < 20 || token.size() > 512) return false;
  // Explicit ranges keep the test to ASCII; the library's character classes would depend on the
  // locale.
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool on_tarsel_origin(const State& state, std::string_view page_url) {
  // Without a server address, or with a page URL that is empty or does not parse, the answer is
  // false, so callers refuse by default.
  const auto server = state.server_url();
  if (!server || page_url.empty()) return false;
  auto a = core::parse_url(*server);
  auto b = core::parse_url(page_url);
  return a && b && core::same_origin(*a, *b);
}

void link_session(State& state, std::string page_url, std::string token, std::string user_id,
                  std::optional<std::string> org_name, StatusDone done, std::chrono::milliseconds limit) {
  if (!on_tarsel_origin(state, page_url)) return done(core::fail("forbidden"));
  const auto server = state.server_url();
  // on_tarsel_origin has already refused a missing server, so this is reached only if the address
  // was cleared between the two reads.
  if (!server) return done(core::fail("no server"));
  if (!valid_token_shape(token)) return done(core::fail("invalid token"));

  // The address is captured by value: the check, the token store, the account entry and the
  // session all use the same server. State is captured by reference and must outlive the task.
  run_blocking(state, [&state, server = *server, token = std::move(token), user_id = std::move(user_id),
                       org_name = std::move(org_name), done = std::move(done), limit] {
    auto client = rest_client(state);
    if (!client) return done(std::unexpected(client.error()));
    const auto session = net::new_tarsel_session(server, token, *client);
    auto sent = send_within(**client, net::tarsel_request(session, "GET", "/api/v1/me"), limit);
    if (!sent) return done(core::fail(net::network_error(sent.error()).text()));
    auto checked = net::check_status(std::move(*sent));
    if (!checked) return done(core::fail(checked.error().text()));
    auto me = parse_me(checked->body);
    if (!me) return done(core::fail(net::TarselError::invalid(me.error().message).text()));
    // The server's answer decides, not the page's claim: a page that says "u1" with a token
    // belonging to "u2" is refused here, with nothing stored yet.
    if (me->user.id != user_id) return done(core::fail("user mismatch"));

    // The new token is stored before the old one is revoked: a store that
    // fails must not leave the desktop with a revoked token only.
    const auto old = state.tokens ? state.tokens->get_token(server) : std::nullopt;
    if (!state.tokens) return done(core::fail("no token store"));
    // The same token again changes nothing: the keyring is not written.
    if (!old || *old != token)
      if (auto st = state.tokens->set_token(server, token); !st) return done(st);
    if (old && *old != token) {
      // Revoking the old token gets its own task, so a slow server cannot hold up the page's
      // answer; the copied client pointer keeps the client alive for it.
      run_blocking(state, [client = *client, server, old = *old, limit] { logout_blocking(client, server, old, limit); });
    }

    {
      std::lock_guard lock(state.settings.mutex());
      // A reference into the shared record, so the lock is held until the last field is written.
      auto& account = core::account_entry(state.settings.record(), server);
      account.user_id = me->user.id;
      const std::string name = me->user.display_name.value_or("");
      // An absent and an empty name both clear the stored one, whereas a missing org_name below
      // leaves the earlier organisation name in place.
      account.user_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
      if (org_name) account.org_name = sanitize_org_name(*org_name);
    }
    core::save_settings(state.settings);

    start_session(state, server, token, me->user.id);

    // Taking the list and leaving an empty one in a single step means that files waiting for a
    // session are queued once.
    auto pending = state.pending_files.exchange({});
    if (!pending.empty()) state.office().queue_files(std::move(pending));
    done({});
  });
}

void unlink_session(State& state, std::string page_url, StatusDone done, std::chrono::milliseconds limit) {
  if (!on_tarsel_origin(state, page_url)) return done(core::fail("forbidden"));
  const auto server = state.server_url();
  if (!server) return done({});
  run_blocking(state, [&state, server = *server, done = std::move(done), limit] {
    // The windows and the session go before the logout, which may wait on the network up to the
    // limit.
    state.secure_browser().close_all();
    stop_session_and_sync(state);
    forget_token(state, server, limit);
    done({});
  });
}

void remove_account(State& state, std::string server, StatusDone done, std::chrono::milliseconds limit) {
  // The pinned server is refused in any spelling, before anything changes.
  const bool locked = core::server_locked(state.managed);
  // Reading the pinned server without a check relies on server_locked being true only when one is
  // set. This first comparison takes the text as given; the one after normalize_server catches
  // other spellings.
  if (locked && server == *state.managed.server) return done(core::fail("locked"));
  auto address = core::normalize_server(server);
  if (!address) return done(std::unexpected(address.error()));
  if (locked && *address == *state.managed.server) return done(core::fail("locked"));

  run_blocking(state, [&state, address = *address, done = std::move(done), limit] {
    // Decided before the record changes, because record.server may name another account
    // afterwards.
    const bool active = state.server_url() == address;
    if (active) stop_session_and_sync(state);
    forget_token(state, address, limit);
    {
      std::lock_guard lock(state.settings.mutex());
      auto& record = state.settings.record();
      std::erase_if(record.accounts, [&](const core::Account& a) { return a.server == address; });
      std::erase_if(record.sync.pairs, [&](const core::SyncPair& p) { return p.server == address; });
      if (active) {
        // The first remaining account takes over: with A and B known and A active, removing A
        // makes B the server. With none left the address is cleared, which leads to the connect
        // page below.
        record.server = record.accounts.empty() ? std::nullopt : std::optional<std::string>(record.accounts[0].server);
      }
    }
    core::save_settings(state.settings);

    core::Status result;
    if (active) {
      if (const auto next = state.server_url()) {
        auto known = known_account(state, *next);
        if (known) {
          activate_known(state, *known);
        } else {
          // The removal is already saved at this point; the error tells only that the next account
          // could not be activated.
          result = std::unexpected(known.error());
        }
      } else {
        (void)load_main_url(state, kConnectPageUrl);
      }
    }
    state.tray_api().refresh();
    done(result);
  });
}

core::Status activate_account(State& state, std::string_view server) {
  auto address = known_account(state, server);
  if (!address) return std::unexpected(address.error());
  // Choosing the current server again must not interrupt its session, so only the window is shown.
  if (state.server_url() == *address) {
    state.windows().show_main_window();
    return {};
  }
  activate_known(state, *address);
  return {};
}

// A page's command carries no word of a click, and each switch brings the
// main window forward (another server's also reloads it and restarts the
// session): a page's loop gets them at the pace of the windows pages ask
// for, like the deep links that move the main window.
core::Status switch_account(State& state, std::string_view server) {
  // Checked before the pace, so a locked or unknown address gets its own code and uses up no turn.
  auto address = known_account(state, server);
  if (!address) return std::unexpected(address.error());
  if (!state.windows().pace_unasked_window()) return core::fail(kTooManyWindowsText);
  return activate_account(state, *address);
}

core::Status add_account(State& state) {
  if (core::server_locked(state.managed) || state.managed.disable_multi_account) return core::fail("locked");
  // Reloads the main window and takes the focus: paced as above.
  if (!state.windows().pace_unasked_window()) return core::fail(kTooManyWindowsText);
  show_main_at(state, kAddAccountUrl);
  return {};
}

void show_main_at(State& state, const std::string& url) {
  // remove_account gets here from the blocking pool, so with a shell present the window work is
  // handed to runtime::ui::call rather than run in place.
  auto show = [&state, &url] {
    if (state.shell) {
      if (webshell::Window* w = state.shell->find("main")) {
        w->load_url(url);
        w->show();
        w->focus();
        return;
      }
    }
    (void)state.windows().build_main_window(url);
  };
  if (state.shell) {
    (void)runtime::ui::call(show);
  } else {
    show();
  }
}

}  // namespace zelvane::shell
