#pragma once
// The loop of one sync pair: runs a round, saves the state, reports the
// outcome in the pair's status, notifies, and waits for the next reason to
// run (its wait, sync_wake, its stop flag, or its folder watcher). The round
// itself is handed in, so the loop can run with any round.
//
// Include only where coroutines run: this header pulls in Boost.Asio.
//
// Threading: run_pair_loop must run on a strand (or a one-thread context):
// wake-ups from other threads are posted to the loop's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sleeper.hpp"
#include "core/time.hpp"
#include "sync/app/watchdog.hpp"
#include "sync/app/watcher.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

using RoundResult = std::expected<RoundStats, SyncError>;
using RoundRunner = std::function<boost::asio::awaitable<RoundResult>(RoundContext& ctx)>;
// start_watcher: the pair's watch flag, root and rules to its WatchState.
using WatcherStarter =
    std::function<boost::asio::awaitable<WatchState>(bool enabled, std::filesystem::path root,
                                                     std::vector<IgnoreRule> rules)>;

// Runs setup_watcher on the pool (poll-managed without it when watching is
// switched off, poll-failed when the task fails).
boost::asio::awaitable<WatchState> start_watcher(boost::asio::thread_pool& pool, bool enabled,
                                                 std::filesystem::path root, std::vector<IgnoreRule> rules,
                                                 const WatchOps& ops = real_watch_ops());

// A round asked for through sync_wake (the page's sync_now, a decision, a
// changed pair) starts at once, or when the round that runs ends; only when
// the pair's previous asked round ended less than this rest ago does it wait
// for the rest (or the loop's own wait, whichever ends first): four times
// that round's length, at least the floor and at most 30 s. Meanwhile the
// pair's state stays what the last round left ("idle", "waiting_decision",
// "error"...), and further asks join the round to come. An
// answer to a held mass deletion that no round has taken yet, a pause and a
// stop end the rest at once.
inline constexpr std::chrono::seconds kAskedRestFloor{5};
std::chrono::nanoseconds asked_rest(std::chrono::nanoseconds last_round, std::chrono::nanoseconds floor);

// What the loop needs beyond its set-up.
struct PairLoopDeps {
  RoundRunner round;
  WatcherStarter start_watcher;
  const core::Clock* clock = &core::system_clock();
  core::Sleeper* sleeper = &core::steady_sleeper();
  std::string device;                  // for conflict copy names, taken once
  std::optional<StopReceiver> after;   // the previous loop of this pair: its end comes first
  std::optional<StopSender> finished;  // raised when this loop has ended
  // The shortest rest before a round someone asked for (asked_rest).
  std::chrono::nanoseconds asked_rest_floor = kAskedRestFloor;
  // Where the loop is, for the sync watchdog; none: not watched.
  std::shared_ptr<LoopTrace> trace;
};

// The status word and the wait after a failed round; `failures` counts
// consecutive offline-class failures and grows here.
struct FailureOutcome {
  std::string_view state;
  std::chrono::seconds wait;
  bool root_missing = false;  // a missing-root notice is due unless one was shown
};
FailureOutcome failure_outcome(const SyncError& error, std::uint32_t& failures);

// The wait after a successful round.
std::chrono::seconds success_wait(const RoundStats& stats, std::chrono::seconds interval);

boost::asio::awaitable<void> run_pair_loop(PairLoopSetup setup, PairLoopDeps deps);

}  // namespace zelvane::sync
