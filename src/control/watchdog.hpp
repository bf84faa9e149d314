#pragma once
// The idle watchdog of one granted session: every 30 seconds it checks
// whether the session is still the same one and has had no input for 600
// seconds; then it takes the session and hands it to on_idle.
//
// Threading: runs as a coroutine on the given io_context; on_idle runs
// there too.

#include <chrono>
#include <functional>
#include <memory>

#include "control/control.hpp"
#include "core/sleeper.hpp"

namespace boost::asio {
class io_context;
}

namespace zelvane::control {

inline constexpr std::chrono::seconds kWatchdogPeriod{30};

void spawn_idle_watchdog(boost::asio::io_context& io, std::shared_ptr<Control> control, core::Sleeper& sleeper,
                         std::uint64_t session_id, std::function<void(ControlSession)> on_idle);

}  // namespace zelvane::control
