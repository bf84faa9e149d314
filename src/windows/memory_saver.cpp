/*
 * Closes the hidden main window after a wait, to free the page's memory. Each hide starts its own
 * detached wait on the runtime, which then asks memory_saver_check on the UI thread. Waits are not
 * cancelled: each carries the generation of its hide, and the check ignores one whose number is no
 * longer current.
 */
#include "windows/memory_saver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>

#include "core/log.hpp"
#include "core/sleeper.hpp"
#include "core/url.hpp"
#include "windows/navigation.hpp"
#include "runtime/runtime.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows.hpp"
#include "windows/windows_subsystem.hpp"

namespace zelvane::windows {

namespace {

// Not owned: a sleeper set here must outlive the waits started with it.
std::atomic<core::Sleeper*> g_sleeper{nullptr};

// The coroutine keeps references, so state and sleeper must live until it ends.
boost::asio::awaitable<void> memory_saver_task(shell::State& state, std::uint64_t generation, core::Sleeper& sleeper) {
  co_await sleeper.sleep_for(kMemorySaverDelay);
  (void)runtime::ui::call([&] { memory_saver_check(state, generation); });
}

// Answers true in doubt: an empty or unreadable address keeps the page.
bool page_must_stay(shell::State& state, webshell::Window& main) {
  if (!state.calls.with([](const auto& set) { return set.empty(); })) return true;
  if (state.meeting_windows.with([](const auto& set) { return set.contains(kMainLabel); })) return true;
  const std::string current = main.url();
  if (current.empty()) return true;
  auto url = core::parse_url(current);
  if (!url) return true;
  // The prefix also holds "/meet" itself and "/meet/notes", which is_meeting_path doesn't count as
  // meetings; that call adds the "/m/" pages.
  return url->path.starts_with("/meet") || is_meeting_path(url->path);
}

}  // namespace

void set_memory_saver_sleeper(core::Sleeper* sleeper) { g_sleeper = sleeper; }

void spawn_memory_saver(shell::State& state, std::uint64_t generation) {
  if (!state.runtime) return;
  core::Sleeper* sleeper = g_sleeper.load();
  if (!sleeper) sleeper = &core::steady_sleeper();
  boost::asio::co_spawn(state.runtime->io(), memory_saver_task(state, generation, *sleeper), boost::asio::detached);
}

bool memory_saver_check(shell::State& state, std::uint64_t generation) {
  if (!state.shell) return false;
  webshell::Window* main = state.shell->find(kMainLabel);
  if (!main) return false;
  // A later show or hide owns the decision: this timer's hide is over.
  if (windows_of(state).main_window_generation().load() != generation) return false;
  const bool stay = page_must_stay(state, *main);
  if (main->is_visible() || stay || state.conn_state_get() != shell::DesktopState::Connected) return false;
  log::info(log::target::app, "bellek tasarrufu: web arayüzü boşaltıldı");
  state.ui_ready = false;
  main->close();
  return true;
}

}  // namespace zelvane::windows
