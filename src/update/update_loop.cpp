/*
 * Checks for updates in the background for as long as the program runs. spawn_update_loop puts the
 * loop on the runtime's io context; each round hands the blocking check to the pool and sends a
 * notification if a release was found. State and sleeper are held by reference and must outlive
 * the loop.
 */
#include "update/update_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/i18n.hpp"
#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "update/update.hpp"
#include "update/update_subsystem.hpp"

namespace zelvane::update {

namespace {

boost::asio::awaitable<void> check_once(shell::State& state) {
  if (state.managed.disable_auto_update || is_busy(state.update_status.get())) co_return;
  // The check blocks (proxy auto-config, HTTP); it runs on the blocking pool.
  auto run = [&state]() -> boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> {
    co_return build_updater(state);
  };
  std::expected<std::optional<UpdateInfo>, std::string> found = std::unexpected(std::string());
  if (state.runtime) {
    found = co_await boost::asio::co_spawn(state.runtime->blocking_pool(), run(), boost::asio::use_awaitable);
  } else {
    found = build_updater(state);
  }
  // A failed check and one without a release both end without a notification.
  if (!found || !*found) co_return;
  if (auto up = updater_of(state); up && up->notify) {
    up->notify(std::string(core::translate(state.lang, "update_ready")) + " — " + (*found)->version,
               std::string(core::translate(state.lang, "update_body")));
  }
}

}  // namespace

boost::asio::awaitable<void> update_loop(shell::State& state, core::Sleeper& sleeper) {
  const std::chrono::nanoseconds first = kUpdateFirstDelay;
  const std::chrono::nanoseconds every = kUpdateInterval;
  co_await sleeper.sleep_for(first);
  while (true) {
    // One failing check must not end the loop. The wait follows the handler, so the interval
    // counts from the end of a check.
    try {
      co_await check_once(state);
    } catch (const std::exception& e) {
      log::warn(log::target::app, "güncelleme denetimi başarısız (other): {}", e.what());
    }
    co_await sleeper.sleep_for(every);
  }
}

void spawn_update_loop(shell::State& state, core::Sleeper& sleeper) {
  if (!state.runtime) return;
  boost::asio::co_spawn(state.runtime->io(), update_loop(state, sleeper), boost::asio::detached);
}

}  // namespace zelvane::update
