#pragma once
// The session of the linked account: start, stop and restart, and the
// run-time grant that lets the active server's pages call the privileged
// commands.
//
// The shell owns the session's life; the live subsystem owns what runs in
// it. The handle (SessionHandle) is opaque here: the live subsystem builds
// it, spawns its background task and writes its stop cell through the
// live connection (LiveApi make_session, spawn_session, signal_session_stop).
//
// Threading: every call returns quickly and may run on the main thread or a
// runtime thread; none waits on the keyring there. Locks are taken one at a time (settings, session, sync,
// connection state) and never across a call into another subsystem.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/tarsel.hpp"

namespace zelvane::shell {

class State;

// Everything the live subsystem needs to build a session's background record
// and its handle.
struct SessionStart {
  std::string server;  // as passed to start_session: the account key is made from it
  std::string token;
  std::string user_id;
  net::TarselSession tarsel;      // REST access (server without trailing "/")
  net::HttpClientPtr ws_client;   // HTTP/1.1 only, for the WebSocket upgrade
  std::uint64_t epoch = 0;        // the stop cell's first value
  std::string cursor_path;        // data_dir / "cursor-<key>.json"
  std::string avatar_dir;         // data_dir / "avatars-<key>"
};

// Stops the running session, builds the two clients, takes the next epoch,
// stores the new handle, spawns its background task and hands the session to
// sync. A client that cannot be built leaves no session (Warn log).
void start_session(State& state, std::string_view server, std::string_view token, std::string_view user_id);

// Takes the handle out, signals its stop and sets the connection state idle.
void stop_session(State& state);

// Starts the session of the active server from the stored token and the
// account's user id; does nothing (and stops nothing) when either is missing.
// Returns at once: the token is looked up on the runtime's blocking pool (a
// keyring may wait on an unlock prompt), in the caller only when State has no
// runtime. A lookup overtaken by a stop or start of a session starts nothing.
void restart_session(State& state);

// Runs fn on the main thread once no restart is waiting on its lookup: at
// once when none is (call it on the main thread).
void when_restarts_settled(State& state, std::function<void()> fn);

// Grants the server's pages (and the local pages) in "main" and "w*" their
// commands; a failure is dropped.
void add_runtime_capability(State& state, std::string_view server);

// Whether a session is running.
bool session_linked(const State& state);

}  // namespace zelvane::shell
