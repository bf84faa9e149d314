#pragma once
// The active server address: the reachability probe, the `set_server`
// command of the connect page and the `open_tarsel` command of the start page.
// (The normal form itself is core::normalize_server.)
//
// Threading: probe_server runs its resolution and connects on the runtime's
// blocking pool and answers there; the blocking variant must never run on
// the main thread. set_server and open_tarsel are task commands: they return
// at once and answer through their completion, from a pool thread. Window and
// tray work inside them goes through State's connections, which hand it to the main
// thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::shell {

class State;

using StatusDone = std::function<void(core::Status)>;

inline constexpr std::chrono::milliseconds kProbeConnectLimit{5000};

// Resolves the address's host and port (port: the given one, else the
// scheme's default, else 443) and tries each resolved address with a TCP
// connect of at most `limit`; the first that connects ends the probe (the
// connection is closed at once). Errors: "invalid" (not a URL, no host),
// "unreachable" (no address, or none connected).
core::Status probe_server_blocking(std::string_view server,
                                   std::chrono::milliseconds limit = kProbeConnectLimit);

// The same on the blocking pool; done gets the outcome there, or the
// runtime's refusal text when the job could not run.
void probe_server(runtime::Runtime& runtime, std::string server, StatusDone done,
                  std::chrono::milliseconds limit = kProbeConnectLimit);

// Command `set_server` (url as typed): "locked", the normalize_server codes,
// "locked" again for a new server when multi-account is off, the probe's
// codes; then the new server becomes active (session and sync stopped,
// settings saved, brand reset, grant added, session restarted, main window at
// "/activity", tray rebuilt).
void set_server(State& state, std::string url, StatusDone done);

// Command `open_tarsel`: "no-server", the probe's codes; then the main window
// (when it exists) loads the server's "/activity" page, unless it has
// already left its local pages. The first call takes the outcome of the check begun at
// set-up (begin_server_check) when it is of the same server and recent;
// later calls probe afresh.
void open_tarsel(State& state, StatusDone done);

// Begins the start page's check of the current server on the blocking pool,
// so that it runs while the window and its web process come up.
void begin_server_check(State& state);

// The start page is in the main window: once the check begun at set-up has
// passed, the window goes on to the server's "/activity" page without
// waiting for the page's own first call of `open_tarsel`. A failed check is
// left to that call, which shows it and retries.
void hand_over_start_page(State& state);
inline constexpr std::chrono::seconds kServerCheckFresh{10};

// Resets what belonged to the previous server: product name, brand icon and
// the web interface's readiness.
void reset_server_brand(State& state);

// Loads url in the existing main window on the main thread; false when
// there is no window shell or no main window.
bool load_main_url(State& state, const std::string& url);

// Runs fn on the runtime's blocking pool; without a runtime (tests that build
// State by hand) it runs in the caller.
void run_blocking(State& state, std::function<void()> fn);

}  // namespace zelvane::shell
