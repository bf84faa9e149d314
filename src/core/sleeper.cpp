/*
 * Implements sleeping on the real clock, with a timer local to each coroutine frame so that
 * concurrent sleeps share nothing.
 */
#include "core/sleeper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvane::core {

boost::asio::awaitable<void> SteadySleeper::sleep_for(std::chrono::nanoseconds d) {
  // The cast truncates to whole ticks of the timer's clock.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::duration_cast<boost::asio::steady_timer::duration>(d));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Sleeper& steady_sleeper() {
  static SteadySleeper sleeper;
  return sleeper;
}

}  // namespace zelvane::core
