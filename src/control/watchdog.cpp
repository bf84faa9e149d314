#include "control/watchdog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zelvane::control {

namespace {

boost::asio::awaitable<void> watch(std::shared_ptr<Control> control, core::Sleeper& sleeper, std::uint64_t id,
                                   std::function<void(ControlSession)> on_idle) {
  for (;;) {
    co_await sleeper.sleep_for(kWatchdogPeriod);
    auto [check, taken] = control->take_if_idle(id);
    if (check == Control::IdleCheck::Gone) co_return;
    if (check == Control::IdleCheck::Ended) {
      if (on_idle) on_idle(std::move(*taken));
      co_return;
    }
  }
}

}  // namespace

void spawn_idle_watchdog(boost::asio::io_context& io, std::shared_ptr<Control> control, core::Sleeper& sleeper,
                         std::uint64_t session_id, std::function<void(ControlSession)> on_idle) {
  boost::asio::co_spawn(io, watch(std::move(control), sleeper, session_id, std::move(on_idle)),
                        boost::asio::detached);
}

}  // namespace zelvane::control
