#pragma once
// The running session as State holds it, and the entry points that build a
// session's background record and start or stop its background task.
//
// Threading: make_bg_shared and start_background return at once (the task
// runs on the shared runtime); stop_background only writes the stop cell.

#include <memory>
#include <string>

#include "core/error.hpp"
#include "live/bg_shared.hpp"
#include "live/stop_cell.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::shell {

// Declared in shell/state.hpp, defined here: the stop cell's sender side and
// the shared background record (whose `tarsel` is the session).
struct SessionHandle {
  std::shared_ptr<live::StopCell> stop;
  std::shared_ptr<live::BgShared> bg;
};

}  // namespace zelvane::shell

namespace zelvane::live {

struct SessionParams {
  std::string server;  // as given to the session start (the account key is taken from it)
  std::string token;
  std::string user_id;
  net::HttpClientPtr rest_client;
  net::HttpClientPtr ws_client;
};

// The background record of a new session: cursor file and photo directory
// named by the account key in the data directory, the desktop notification
// switches copied from the settings, the hooks and the environment.
std::shared_ptr<BgShared> make_bg_shared(shell::State& state, SessionParams params, BgHooks hooks, BgEnv env = {});

// Takes the next session epoch, creates the stop cell and returns the handle;
// the caller stores it in State::session and then calls start_background.
shell::SessionHandle make_session_handle(shell::State& state, std::shared_ptr<BgShared> bg);

// Spawns run_background_connection on the runtime and detaches it.
core::Status start_background(runtime::Runtime& runtime, const shell::SessionHandle& session);

// Writes all ones into the stop cell; the task saves its cursor and reports idle.
void stop_background(const shell::SessionHandle& session);

}  // namespace zelvane::live
