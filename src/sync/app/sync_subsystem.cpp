#include "sync/app/sync_subsystem.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>

#include "core/settings_json.hpp"
#include "live/live_api.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"
#include "shell/state.hpp"
#include "sync/engine/round.hpp"
#include "sync/local/conflicts.hpp"
#include "tray/tray_api.hpp"
#include "webshell/opener.hpp"

namespace zelvane::sync {

namespace asio = boost::asio;

namespace {

class AppBridge final : public SyncApp {
 public:
  explicit AppBridge(shell::State& state) : state_(state) {}
  void notify_system(std::string_view tag, std::string_view title, std::string_view body) override {
    state_.live().notify_system(std::string(tag), std::string(title), std::string(body));
  }
  core::SyncSettings sync_settings() const override { return state_.settings.snapshot().sync; }

 private:
  shell::State& state_;
};

asio::awaitable<RoundResult> fail_round(RoundContext&) {
  co_return std::unexpected(SyncError::from_io("sync round not available"));
}

}  // namespace

// A round holds a thread of the blocking pool from its start to its end, the
// server's answers and every transfer included. The pool also runs the page's
// task commands (get_settings among them), the watchers' set-ups and the
// updater: with as many pairs in a round as the pool has threads, those
// waited for a round to end, for minutes. At most this many rounds run at
// once; the others wait their turn without holding a thread.
class RoundGate {
 public:
  explicit RoundGate(unsigned slots) : free_(slots) {}

  asio::awaitable<void> enter() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> turn;
    {
      std::lock_guard lock(mu_);
      if (free_ > 0) {
        --free_;
        co_return;
      }
      turn = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      // Posted to the waiter's own executor (a strand): the cancel lands
      // after its wait has begun.
      waiting_.push_back([turn, ex] { asio::post(ex, [turn] { turn->cancel(); }); });
    }
    // The slot is handed over by leave(): woken, the round owns it.
    co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void leave() {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();
  }

 private:
  std::mutex mu_;
  unsigned free_;
  std::deque<std::function<void()>> waiting_;
};

namespace {

asio::awaitable<RoundResult> gated_round(std::shared_ptr<RoundGate> gate, RoundRunner round, RoundContext& ctx) {
  co_await gate->enter();
  struct Leave {
    RoundGate& gate;
    ~Leave() { gate.leave(); }
  } leave{*gate};
  co_return co_await round(ctx);
}

}  // namespace

RoundRunner unavailable_round() { return fail_round; }

RoundRunner engine_round(asio::thread_pool& pool) {
  return [&pool](RoundContext& ctx) -> asio::awaitable<RoundResult> {
    auto run = [&ctx]() -> asio::awaitable<RoundResult> { co_return run_round(ctx); };
    co_return co_await asio::co_spawn(pool, run(), asio::use_awaitable);
  };
}

SyncSubsystem::SyncSubsystem(shell::State& state, runtime::Runtime& runtime, RoundRunner round)
    : state_(state),
      runtime_(runtime),
      round_(std::move(round)),
      device_(sync::device_name()),
      // One thread of the pool stays free of rounds.
      round_gate_(std::make_shared<RoundGate>(std::max(runtime.blocking_count(), 2u) - 1)),
      watchdog_(core::system_clock(), [&runtime](std::function<void()> beat) { return runtime.post(std::move(beat)); },
                [](std::function<void()> beat) { return runtime::ui::post(std::move(beat)); }) {
  SyncController::Env env;
  env.settings = &state.settings;
  env.managed = &state.managed;
  env.sync_dir = state.data_dir / "sync";
  env.app = std::make_shared<AppBridge>(state);
  env.lang = state.sync_lang;
  env.spawn = [this](PairLoopSetup setup, std::optional<StopReceiver> after, StopSender finished) {
    asio::thread_pool& pool = runtime_.blocking_pool();
    PairLoopDeps deps;
    deps.round = [gate = round_gate_, round = round_](RoundContext& ctx) { return gated_round(gate, round, ctx); };
    deps.start_watcher = [&pool](bool enabled, std::filesystem::path root, std::vector<IgnoreRule> rules) {
      return start_watcher(pool, enabled, std::move(root), std::move(rules));
    };
    deps.device = device_;
    deps.trace = watchdog_.trace(setup.pair.id);
    deps.after = std::move(after);
    deps.finished = std::move(finished);
    // A strand per loop: wake-ups from other threads land in order with it.
    asio::co_spawn(asio::make_strand(runtime_.io()), run_pair_loop(std::move(setup), std::move(deps)),
                   asio::detached);
  };
  env.post = [this](std::function<void()> job) { runtime_.post_blocking(std::move(job)); };
  controller_ = std::make_unique<SyncController>(std::move(env));
  try {
    watch_thread_ = std::thread([this] {
      std::unique_lock lock(watch_mu_);
      while (!watch_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return watch_stop_; })) {
        lock.unlock();
        (void)watchdog_.check();
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // Sync runs on unwatched: a stall then leaves no line.
  }
}

SyncSubsystem::~SyncSubsystem() {
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watch_thread_.joinable()) watch_thread_.join();
}

void SyncSubsystem::start() { controller_->start_sync(); }
void SyncSubsystem::stop() { controller_->stop_sync(); }

void SyncSubsystem::set_session(std::optional<net::TarselSession> session, const std::string& server) {
  controller_->set_session(std::move(session), server);
}

core::json::Value SyncSubsystem::status() {
  SyncOverview overview = controller_->sync_summary(state_.server_url());
  core::json::Value pairs = core::json::Value::array();
  for (const auto& p : overview.pairs) pairs.push_back(core::json::to_value(p));
  core::json::Value out = core::json::Value::object();
  out["pairs"] = std::move(pairs);
  out["paused"] = overview.paused;
  return out;
}

core::SyncStatusTable SyncSubsystem::status_table() { return controller_->status_table(); }

std::string SyncSubsystem::device_name() { return device_; }

void SyncSubsystem::pause_all(bool paused) {
  {
    std::lock_guard lock(state_.settings.mutex());
    state_.settings.record().sync.paused = paused;
  }
  core::save_settings(state_.settings);
  controller_->start_sync();
  state_.tray_api().refresh_status();
}

void SyncSubsystem::open_folder() { (void)open_pair_folder(std::nullopt); }

void SyncSubsystem::remove_pair(const std::string& id) {
  // The id comes from the page: it only ever selects a pair here, and the
  // controller deletes a state file only for an id that names one.
  std::size_t removed = 0;
  {
    std::lock_guard lock(state_.settings.mutex());
    auto& pairs = state_.settings.record().sync.pairs;
    removed = std::erase_if(pairs, [&](const core::SyncPair& p) { return p.id == id; });
  }
  if (removed > 0) core::save_settings(state_.settings);
  controller_->remove_pair(id);
}

core::Status SyncSubsystem::open_pair_folder(const std::optional<std::string>& id) {
  const core::Settings settings = state_.settings.snapshot();
  const auto server = state_.server_url();
  const auto& pairs = settings.sync.pairs;
  auto it = pairs.end();
  if (id) {
    it = std::find_if(pairs.begin(), pairs.end(), [&](const core::SyncPair& p) { return p.id == *id; });
  } else if (server) {
    it = std::find_if(pairs.begin(), pairs.end(), [&](const core::SyncPair& p) { return p.server == *server; });
  }
  if (it == pairs.end()) return core::fail("none");
  return webshell::open_path(it->local);
}

}  // namespace zelvane::sync
