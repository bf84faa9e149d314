#pragma once
// The background update check: first 30 s after it is spawned, then every
// 6 hours for the life of the process. It never changes the update status;
// a found update becomes the pending update and a desktop notice.
// Includes Asio: use it only where the loop is spawned or tested.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/sleeper.hpp"
#include "shell/state.hpp"

namespace zelvane::update {

inline constexpr std::chrono::seconds kUpdateFirstDelay{30};
inline constexpr std::chrono::seconds kUpdateInterval{21600};

// The loop; each check runs on the runtime's blocking pool.
boost::asio::awaitable<void> update_loop(shell::State& state, core::Sleeper& sleeper);

// Spawns update_loop on state.runtime and forgets it.
void spawn_update_loop(shell::State& state, core::Sleeper& sleeper = core::steady_sleeper());

}  // namespace zelvane::update
