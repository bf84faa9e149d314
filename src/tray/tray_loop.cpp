#include "tray/tray_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"
#include "tray/tray.hpp"

namespace zelvane::tray {

boost::asio::awaitable<void> tray_refresh_loop(shell::State& state, core::Sleeper& sleeper) {
  for (;;) {
    co_await sleeper.sleep_for(kTrayRefreshPeriod);
    refresh_tray_status(state);
  }
}

void start_tray_refresh_loop(shell::State& state) {
  if (!state.runtime) return;
  boost::asio::co_spawn(state.runtime->io(), tray_refresh_loop(state, core::steady_sleeper()), boost::asio::detached);
}

}  // namespace zelvane::tray
