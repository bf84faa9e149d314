#pragma once
// The tray's refresh loop as a coroutine, apart from tray.hpp to keep Asio out
// of that header.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/sleeper.hpp"
#include "shell/state.hpp"

namespace zelvane::tray {

inline constexpr std::chrono::seconds kTrayRefreshPeriod{5};

// Waits 5 s, refreshes the tray's live lines, and again, until cancelled.
boost::asio::awaitable<void> tray_refresh_loop(shell::State& state, core::Sleeper& sleeper);

}  // namespace zelvane::tray
