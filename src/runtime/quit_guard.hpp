#pragma once
// Ending the program within a bound, whatever still hangs (a transfer that
// trickles, a keyring call waiting on a prompt, a server that never answers
// a closing frame): once a quit has begun, the process ends at the latest at
// its deadline.
//
// Threading: one thread of its own, started by the first call, waits for the
// stop signals and for the deadline. Both calls may come from any thread.

#include <chrono>
#include <functional>

#include "core/error.hpp"

namespace zelvane::runtime::quit {

// How long a quit may take, from the request to the end of the process.
inline constexpr std::chrono::seconds kQuitLimit{5};

// From now on SIGINT and SIGTERM start a quit: the first one arms the
// deadline (`limit`, status 0) and calls on_stop, on the guard's thread;
// on_stop must only hand the request on (to the main loop).
core::Status catch_stop_signals(std::function<void()> on_stop, std::chrono::milliseconds limit = kQuitLimit);

// The process ends with `status` at the latest `limit` from now, or at an
// earlier deadline already armed.
void arm_deadline(std::chrono::milliseconds limit, int status);

}  // namespace zelvane::runtime::quit
