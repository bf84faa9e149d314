#pragma once
// Linking the Tarsel page's session to the desktop, and the known accounts:
// link_session, unlink_session, remove_account, switch_account (through
// activate_account) and add_account. The organisation name is cleaned with
// sanitize_org_name (shell/brand.hpp).
//
// Threading: link_session, unlink_session and remove_account are task
// commands: they return at once, do their network and keyring work on the
// runtime's blocking pool and answer through their completion there.
// activate_account, switch_account and add_account run on the main thread
// (the tray's account items use activate_account too). Settings are changed
// in short sections under their lock and saved after it is released.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/server_address.hpp"

namespace zelvane::shell {

class State;

// How long a session check waits on the server: a server that accepts and
// never answers, or answers a byte at a time, must not keep the page waiting.
inline constexpr std::chrono::milliseconds kServerCheckLimit{60'000};

// The reply of GET /api/v1/me.
struct MeUser {
  std::string id;
  std::optional<std::string> display_name;  // absent or null: empty
};
struct MeResp {
  MeUser user;
};
core::Result<MeResp> parse_me(std::string_view body);

// 20 to 512 bytes of ASCII letters, digits, "-" and "_".
bool valid_token_shape(std::string_view token);

// The calling page (its URL) has the origin of the current server address.
bool on_tarsel_origin(const State& state, std::string_view page_url);

// Command `link_session`. page_url is the calling frame's URL, as WebKit
// reports it. Errors, in order: "forbidden", "no server", "invalid token",
// the client's construction text, the Tarsel error text, "user mismatch",
// the token store's text. Nothing changes before the token is stored.
// The server check gives up after `limit` ("network: timed out after 60 s").
void link_session(State& state, std::string page_url, std::string token, std::string user_id,
                  std::optional<std::string> org_name, StatusDone done,
                  std::chrono::milliseconds limit = kServerCheckLimit);

// Command `unlink_session`: "forbidden"; otherwise the session ends, the
// token is logged out (waiting at most `limit`) and forgotten; the account
// entry stays.
void unlink_session(State& state, std::string page_url, StatusDone done,
                    std::chrono::milliseconds limit = kServerCheckLimit);

// Command `remove_account`: "locked", the normalize_server codes, and when
// the active account went, the activation's codes. The logout waits at most
// `limit`.
void remove_account(State& state, std::string server, StatusDone done,
                    std::chrono::milliseconds limit = kServerCheckLimit);

// Makes a known account's server the active one: "locked", the
// normalize_server codes, "unknown". The current server only brings the main
// window forward.
core::Status activate_account(State& state, std::string_view server);

// Command `switch_account`: activate_account for a page, which takes its
// turn in the pace of the windows pages ask for ("too-many-windows" when
// none is due). The tray's account items call activate_account itself.
core::Status switch_account(State& state, std::string_view server);

// Command `add_account`: "locked" when the server is pinned or multi-account
// is off; "too-many-windows" past the pace above; otherwise the main window
// on the connect page in add mode.
core::Status add_account(State& state);

inline constexpr const char* kTooManyWindowsText = "too-many-windows";

// The main window on url: loaded, shown and focused when it exists, else
// built there.
void show_main_at(State& state, const std::string& url);

inline constexpr const char* kConnectPageUrl = "app://localhost/index.html";
inline constexpr const char* kAddAccountUrl = "app://localhost/index.html?add=1";
inline constexpr const char* kStartPageUrl = "app://localhost/splash.html";

}  // namespace zelvane::shell
