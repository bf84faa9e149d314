#include "sync/app/pair_loop.hpp"

// GCC 12 at -O2 takes the awaitable frame's sized delete for a mismatch with
// its allocation in large coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "sync/local/content_proof.hpp"
#include "sync/local/scan.hpp"

namespace zelvane::sync {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::seconds;

namespace {

// Log lines are written outside the coroutine: GCC 12 mishandles string
// literals passed by reference inside coroutine frames.
void log_save_failed(const std::string& text) { log::warn(log::target::sync, "durum kaydedilemedi: {}", text); }

void log_round(const RoundStats& s) {
  log::info(log::target::sync, "tur: +{} yüklendi, +{} indirildi, {} taşındı, {} yerel / {} uzak silme, {} çakışma",
            s.uploaded, s.downloaded, s.moved, s.deleted_local, s.deleted_remote, s.conflicts.size());
}

// What one record's names may take once escaped: the rest of its line (time,
// level, target, text) fits in what the line cap leaves, so no name is cut.
constexpr std::size_t kNamesPerRecordBytes = log::kMaxLineBytes - 512;
constexpr std::string_view kNameSeparator = " | ";

// Each path once while it stays blocked; again if it comes back later. The
// names come from the server, which must not be able to flush the log's
// history with them, even renaming them every round while the page asks for
// round after round: the paths of all pairs share one gate, so a few records
// are written and the rest counted, at most one a minute. A record names as
// many paths as fit in one line, so that thousands held by the user are all
// named at once, or within minutes. A path the gate held back is not taken
// as named: a later round names it when the gate lets it.
void log_blocked(std::set<std::string>& logged, const std::vector<std::string>& blocked, core::SteadyTime now) {
  static auto* gate = new log::RecordGate(log::Level::Info, log::target::sync, "eşitlenemeyen yol");
  std::set<std::string> current(blocked.begin(), blocked.end());
  std::set<std::string> named;
  if (log::enabled(log::Level::Info, log::target::sync)) {
    std::string record;
    std::size_t record_bytes = 0;
    std::vector<const std::string*> in_record;
    const auto offer = [&] {
      if (in_record.empty()) return;
      if (gate->admit(now)) {
        log::info(log::target::sync, "eşitlenemeyen yol: {}", record);
        for (const auto* path : in_record) named.insert(*path);
      }
      record.clear();
      record_bytes = 0;
      in_record.clear();
    };
    for (const auto& path : current) {
      if (logged.contains(path)) {
        named.insert(path);
        continue;
      }
      const std::size_t bytes = log::escaped_size(path);
      // A path longer than a record goes alone, cut as the log cuts lines.
      if (!in_record.empty() && record_bytes + kNameSeparator.size() + bytes > kNamesPerRecordBytes) offer();
      if (!in_record.empty()) {
        record += kNameSeparator;
        record_bytes += kNameSeparator.size();
      }
      record += path;
      record_bytes += bytes;
      in_record.push_back(&path);
    }
    offer();
    gate->flush(now);
  }
  logged = std::move(named);
}

// A failing server answers every round the page asks for: the first few
// failures are written whole, then one a minute with the count between.
void log_failed_round(const std::string& text, core::SteadyTime now) {
  static auto* gate = new log::RecordGate(log::Level::Info, log::target::sync, "eşitleme turu başarısız");
  if (gate->admit(now)) log::info(log::target::sync, "eşitleme turu başarısız: {}", text);
}

enum class Woke { None = 0, Elapsed, Wake, Stop, Watcher };

struct Kick {
  explicit Kick(asio::any_io_executor ex) : timer(std::move(ex)) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  std::atomic<int> reason{0};
};

// Any thread. The first reason wins; the cancel is posted to the loop's
// executor (a strand), so it lands after the loop has begun to wait.
bool fire(const std::shared_ptr<Kick>& kick, Woke w) {
  int expected = 0;
  if (!kick->reason.compare_exchange_strong(expected, int(w))) return false;
  asio::post(kick->timer.get_executor(), [kick] { kick->timer.cancel(); });
  return true;
}

asio::awaitable<void> sleep_then_fire(core::Sleeper& sleeper, std::chrono::nanoseconds d, std::shared_ptr<Kick> kick,
                                      [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> keep) {
  try {
    co_await sleeper.sleep_for(d);
  } catch (const std::exception&) {
    co_return;  // cancelled: the wait ended for another reason
  }
  fire(kick, Woke::Elapsed);
}

// Waits for the first of: `d` elapsing (when given), `wake` counting past
// `wake_seen`, any of `stops`, the watcher's signal. Stop and wake are
// reported at once when a flag is already up or the count already moved.
asio::awaitable<Woke> wait_first(core::Sleeper& sleeper, std::optional<std::chrono::nanoseconds> d, WakeSignal* wake,
                                 std::uint64_t wake_seen, std::vector<const StopReceiver*> stops,
                                 WatchShared* watch) {
  auto exec = co_await asio::this_coro::executor;
  auto kick = std::make_shared<Kick>(exec);
  // The signal lives as long as the sleep that listens to it.
  auto cancel_sleep = std::make_shared<asio::cancellation_signal>();
  if (d) {
    asio::co_spawn(exec, sleep_then_fire(sleeper, *d, kick, cancel_sleep),
                   asio::bind_cancellation_slot(cancel_sleep->slot(), asio::detached));
  }
  std::uint64_t wake_id = wake ? wake->wait([kick] { fire(kick, Woke::Wake); }) : 0;
  // Counted after the registration: a notify between the caller's look and
  // it is seen here, one after it runs the waiter.
  if (wake && wake->notified() != wake_seen) fire(kick, Woke::Wake);
  std::vector<std::uint64_t> stop_ids;
  for (const auto* s : stops) stop_ids.push_back(s->on_stop([kick] { fire(kick, Woke::Stop); }));
  std::uint64_t watch_id = 0;
  if (watch) {
    // A permit taken while another reason won goes back, so the change is
    // still seen at the next wait.
    watch_id = watch->wake.wait([kick, watch] {
      if (!fire(kick, Woke::Watcher)) watch->wake.give();
    });
  }
  if (kick->reason.load() == 0) co_await kick->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (wake) wake->cancel(wake_id);
  for (std::size_t i = 0; i < stops.size(); ++i) stops[i]->cancel(stop_ids[i]);
  if (watch) watch->wake.cancel(watch_id);
  if (d) cancel_sleep->emit(asio::cancellation_type::terminal);
  co_return Woke(kick->reason.load());
}

asio::awaitable<WatchState> setup_here(std::filesystem::path root, std::vector<IgnoreRule> rules, WatchOps ops) {
  co_return setup_watcher(root, rules, ops);
}

template <class F>
void write_status(SyncShared& shared, const std::string& id, F&& change) {
  std::lock_guard lock(shared.mu);
  auto& st = shared.statuses[id];
  change(st);
}

std::string fill_name(std::string_view text, std::string_view name) {
  std::string out(text);
  if (auto at = out.find("{name}"); at != std::string::npos) out.replace(at, 6, name);
  return out;
}

void notify_round(const PairLoopSetup& setup, const RoundStats& s) {
  for (const auto& name : s.conflicts) {
    setup.app->notify_system("sync-conflict", core::translate(setup.lang, "sync_conflict"),
                             fill_name(core::translate(setup.lang, "sync_conflict_body"), name));
  }
  // Shown again after every round that still holds the deletions; the tag
  // replaces the earlier notice.
  if (s.held_deletes) {
    setup.app->notify_system("sync-delete", core::translate(setup.lang, "sync_mass_delete"),
                             core::translate(setup.lang, "sync_mass_delete_body"));
  }
}

void notify_root_missing(const PairLoopSetup& setup) {
  setup.app->notify_system("sync-root", core::translate(setup.lang, "sync_root_missing"), setup.pair.local);
}

struct RaiseOnExit {
  std::optional<StopSender> sender;
  ~RaiseOnExit() {
    if (sender) sender->raise();
  }
};

}  // namespace

asio::awaitable<WatchState> start_watcher(asio::thread_pool& pool, bool enabled, std::filesystem::path root,
                                          std::vector<IgnoreRule> rules, const WatchOps& ops) {
  if (!enabled) co_return watch_state_without_watcher(WatchMode::PollManaged);
  try {
    co_return co_await asio::co_spawn(pool, setup_here(std::move(root), std::move(rules), ops), asio::use_awaitable);
  } catch (const std::exception&) {
    co_return watch_state_without_watcher(WatchMode::PollFailed);
  }
}

FailureOutcome failure_outcome(const SyncError& error, std::uint32_t& failures) {
  switch (error.kind) {
    case SyncError::Kind::LocalMissing:
    case SyncError::Kind::RemoteMissing:
      return {"error", 60s, true};
    case SyncError::Kind::TooMany:
    case SyncError::Kind::Io:
      return {"error", 60s, false};
    case SyncError::Kind::Tarsel:
      break;
  }
  const auto& t = error.tarsel;
  if (t.kind == net::TarselError::Kind::Unauthorized) return {"signed_out", 3600s, false};
  bool offline = t.kind == net::TarselError::Kind::Network ||
                 (t.kind == net::TarselError::Kind::Http && (t.status >= 500 || t.status == 429));
  if (!offline) return {"error", 60s, false};
  if (failures < UINT32_MAX) ++failures;
  seconds backoff{5LL << std::min<std::uint32_t>(failures, 6)};
  return {"offline", std::min(backoff, seconds(300)), false};
}

seconds success_wait(const RoundStats& s, seconds interval) {
  bool busy = s.uploaded || s.downloaded || s.deleted_local || s.deleted_remote || s.moved || s.skipped ||
              !s.conflicts.empty();
  return busy ? 5s : interval;
}

// The floor is the loop's own wait after a busy round, so a page asking
// without end never makes a pair run faster than it does while catching up;
// four times the round's length keeps a long walk of the disk and listing of
// the server to a fifth of the time, up to the cap the watcher's throttle has.
std::chrono::nanoseconds asked_rest(std::chrono::nanoseconds last_round, std::chrono::nanoseconds floor) {
  return std::clamp<std::chrono::nanoseconds>(4 * last_round, floor, std::max<std::chrono::nanoseconds>(floor, 30s));
}

namespace {

// Where the loop is now, and by when a wait ends at the latest, for the
// sync watchdog; nothing when the loop is not watched.
struct Marker {
  LoopTrace* trace;
  const core::Clock& clock;
  void operator()(const char* where, std::optional<std::chrono::nanoseconds> wait = std::nullopt) const {
    if (trace == nullptr) return;
    const core::SteadyTime now = clock.steady_now();
    trace->at(where, now, wait ? std::optional<core::SteadyTime>(now + *wait) : std::nullopt);
  }
};

// What one pair's loop carries from round to round. The stages below each
// take it whole: a round's outcome sets the waits, the asks and the status
// the next turn of the loop reads.
struct PairLoop {
  PairLoop(PairLoopSetup& setup_in, PairLoopDeps& deps_in, PairConfig config_in, WatchState watch_in,
           std::vector<const StopReceiver*> own_stop_in)
      : setup(setup_in),
        deps(deps_in),
        clock(*deps_in.clock),
        sleeper(*deps_in.sleeper),
        mark{deps_in.trace.get(), *deps_in.clock},
        id(setup_in.pair.id),
        config(std::move(config_in)),
        own_stop(std::move(own_stop_in)),
        watch(std::move(watch_in)),
        last_watcher_start(clock.steady_now()),
        state_file(setup_in.state_path),
        proven(ProvenFiles::file_beside(setup_in.state_path)),
        wake(setup_in.wake.get()),
        due(clock.steady_now()) {}

  PairLoopSetup& setup;
  PairLoopDeps& deps;
  const core::Clock& clock;
  core::Sleeper& sleeper;
  const Marker mark;
  const std::string id;
  const PairConfig config;
  const std::vector<const StopReceiver*> own_stop;

  WatchState watch;
  core::SteadyTime last_watcher_start;

  // Of the rounds so far.
  std::uint32_t failures = 0;
  bool root_notified = false;
  std::optional<core::SteadyTime> last_full;
  std::chrono::nanoseconds last_round_duration{0};
  std::size_t entry_count = 0;
  std::set<std::string> logged_blocked;
  PairStateFile state_file;
  // Digests the rounds read where stat cannot tell files apart, kept while
  // what proves them holds: an unchanged folder is not read again, nor
  // after a start where its mount and the boot are the same.
  ProvenFiles proven;

  // Asks (sync_now, a decision, a changed pair) are counted by sync_wake: the
  // count as the last round began tells whether one came after it, even
  // while that round ran. An asked round rests after the last asked one
  // (asked_rest), so only a page asking again and again is paced.
  WakeSignal* const wake;
  bool had_round = false;
  std::uint64_t asks_seen = 0;
  std::optional<core::SteadyTime> last_asked_end;
  std::chrono::nanoseconds last_asked_duration{0};
  // A successful round held a mass deletion and no round has taken an
  // answer since: only then does an answer skip the rest. A round that took
  // an answer and failed leaves it unset, so answering again is an
  // ordinary ask.
  bool hold_unanswered = false;
  // When the loop's own wait (or a settled change) lets the next round start.
  core::SteadyTime due;
  // The state word the last round left.
  std::string resting_state = "idle";

  std::uint64_t asks() const { return wake ? wake->notified() : std::uint64_t{0}; }
};

// The previous loop of this pair may still be inside its round: rounds of
// one pair never overlap.
asio::awaitable<void> wait_for_previous_loop(PairLoopSetup& setup, PairLoopDeps& deps, const Marker& mark) {
  if (!deps.after) co_return;
  // Built apart: GCC 12 cannot keep an initializer list across co_await.
  std::vector<const StopReceiver*> either;
  either.push_back(&*deps.after);
  either.push_back(&setup.stop);
  mark("önceki döngünün bitişi");
  while (!deps.after->stopped() && !setup.stop.stopped()) {
    co_await wait_first(*deps.sleeper, std::nullopt, nullptr, 0, either, nullptr);
  }
}

// A watcher that failed or hit the limit is tried again every ten minutes,
// while the folder is there; the pair shows the mode it now runs in.
asio::awaitable<WatchMode> keep_watcher_going(PairLoop& loop) {
  WatchMode eff = loop.watch.effective_mode();
  if ((eff == WatchMode::PollFailed || eff == WatchMode::PollLimit) &&
      loop.clock.steady_now() - loop.last_watcher_start >= 600s) {
    std::error_code ec;
    if (std::filesystem::is_directory(loop.config.root, ec)) {
      loop.mark("izleyicinin kurulması");
      loop.watch = co_await loop.deps.start_watcher(loop.setup.watch_enabled, loop.config.root, loop.config.rules);
      loop.last_watcher_start = loop.clock.steady_now();
      eff = loop.watch.effective_mode();
    }
  }
  const std::string word(watch_mode_name(eff));
  write_status(*loop.setup.shared, loop.id, [&](PairStatus& st) { st.watch = word; });
  co_return eff;
}

bool is_paused(const PairLoop& loop) { return loop.setup.pair.paused || loop.setup.app->sync_settings().paused; }

// While paused, only an ask (a resume among them) or a stop ends the wait.
asio::awaitable<void> rest_while_paused(PairLoop& loop, std::uint64_t asks_now) {
  write_status(*loop.setup.shared, loop.id, [](PairStatus& st) { st.state = "paused"; });
  loop.mark("duraklatma", 3600s);
  co_await wait_first(loop.sleeper, std::chrono::nanoseconds(3600s), loop.wake, asks_now, loop.own_stop, nullptr);
}

// An asked round rests after the last asked one unless it brings the answer
// a held deletion waits for. Gives whether the round may start now; false
// when something else ended the rest, which the loop looks at first.
asio::awaitable<bool> rest_before_asked_round(PairLoop& loop, std::uint64_t asks_now) {
  if (!loop.had_round || asks_now == loop.asks_seen) co_return true;
  bool answered = false;
  if (loop.hold_unanswered) {
    std::lock_guard lock(loop.setup.shared->mu);
    answered = loop.setup.shared->delete_decisions.contains(loop.id);
  }
  const core::SteadyTime now = loop.clock.steady_now();
  core::SteadyTime at = now;
  if (!answered && loop.last_asked_end) {
    at = std::min(*loop.last_asked_end + asked_rest(loop.last_asked_duration, loop.deps.asked_rest_floor), loop.due);
  }
  if (now >= at) co_return true;
  // The pair says what the last round found while the asked one rests: a
  // held deletion or an error stays in view, and the page knows no other
  // word. (A pause just lifted says so no more.)
  write_status(*loop.setup.shared, loop.id, [&](PairStatus& st) { st.state = loop.resting_state; });
  // A further ask may be an answer or a pause: look again.
  loop.mark("istenen turdan önceki ara", at - now);
  const Woke woke = co_await wait_first(loop.sleeper, at - now, loop.wake, asks_now, loop.own_stop, nullptr);
  co_return woke == Woke::Elapsed;
}

// The user's answer to a held mass deletion, taken by the round about to run.
DeleteDecision take_delete_decision(PairLoop& loop) {
  DeleteDecision decision = DeleteDecision::None;
  {
    std::lock_guard lock(loop.setup.shared->mu);
    if (auto it = loop.setup.shared->delete_decisions.find(loop.id); it != loop.setup.shared->delete_decisions.end()) {
      decision = it->second ? DeleteDecision::Delete : DeleteDecision::Keep;
      loop.setup.shared->delete_decisions.erase(it);
    }
  }
  if (decision != DeleteDecision::None) loop.hold_unanswered = false;
  return decision;
}

// A round as it ended: what it gave, when it began, and the deletions its
// state holds back.
struct EndedRound {
  RoundResult result;
  core::SteadyTime start;
  std::size_t held = 0;
};

// One round over the state read from its file, and that state saved.
asio::awaitable<EndedRound> run_and_save_round(PairLoop& loop) {
  // This round scans everything changed so far: a change noticed before
  // it (such as the tail of a settled burst) needs no round of its own.
  if (loop.watch.shared) loop.watch.shared->wake.take();
  write_status(*loop.setup.shared, loop.id, [](PairStatus& st) { st.state = "syncing"; });
  EndedRound ended;
  ended.start = loop.clock.steady_now();
  // Every ask counted so far is served by this round.
  const std::uint64_t asks_before = loop.asks();
  const bool asked = loop.had_round && asks_before != loop.asks_seen;
  loop.asks_seen = asks_before;
  loop.had_round = true;
  const DeleteDecision decision = take_delete_decision(loop);

  // The folder is walked while the state is read: after a start, for a
  // large pair, each takes about as long as the other.
  auto scan = LocalScan::start(loop.config.root, loop.config.rules);
  PairState state = loop.state_file.load();
  RoundContext ctx{state,
                   loop.deps.device,
                   loop.setup.session,
                   loop.config,
                   loop.setup.up_limiter,
                   loop.setup.down_limiter,
                   decision,
                   loop.setup.lang};
  ctx.local_scan = std::move(scan);
  ctx.proven = &loop.proven;
  loop.mark("tur");
  if (loop.deps.trace) ctx.stage = &loop.deps.trace->stage();
  try {
    ended.result = co_await loop.deps.round(ctx);
  } catch (const std::exception& e) {
    ended.result = std::unexpected(SyncError::from_io(e.what()));
  }
  if (loop.deps.trace) loop.deps.trace->stage().what.store(nullptr, std::memory_order_release);
  loop.mark("turun kaydı");
  loop.entry_count = state.entries.size();
  ended.held = state.pending_deletes.size();
  // A round that is not saved hands nothing back: the next one reads the
  // previous file again.
  const bool skip_save = !ended.result && ended.result.error().kind != SyncError::Kind::Tarsel;
  if (!skip_save) {
    if (auto saved = loop.state_file.save(std::move(state)); !saved) log_save_failed(saved.error().text());
  }
  const core::SteadyTime round_end = loop.clock.steady_now();
  loop.last_round_duration = round_end - ended.start;
  if (asked) {
    loop.last_asked_end = round_end;
    loop.last_asked_duration = loop.last_round_duration;
  }
  co_return ended;
}

// A round that ran: logged, notified and shown in the pair's status. Gives
// the wait before the next.
std::chrono::nanoseconds report_success(PairLoop& loop, const RoundStats& s, const EndedRound& ended,
                                        seconds interval) {
  loop.failures = 0;
  loop.root_notified = false;
  loop.last_full = ended.start;
  loop.hold_unanswered = s.held_deletes;
  if (s.uploaded || s.downloaded || s.deleted_local || s.deleted_remote || s.moved || !s.conflicts.empty()) {
    log_round(s);
  }
  log_blocked(loop.logged_blocked, s.blocked_paths, loop.clock.steady_now());
  notify_round(loop.setup, s);
  const std::string now = core::format_rfc3339_utc(loop.clock.now());
  loop.resting_state = s.held_deletes ? "waiting_decision" : "idle";
  write_status(*loop.setup.shared, loop.id, [&](PairStatus& st) {
    st.state = loop.resting_state;
    st.last_sync = now;
    st.last_error = s.errors.empty() ? std::nullopt : std::optional<std::string>(s.errors.front());
    // Held items show as pending too: the pair is not all done while
    // they wait, though they give no reason to come back sooner.
    st.pending = s.skipped + s.held;
    st.uploaded += s.uploaded;
    st.downloaded += s.downloaded;
    st.pending_deletes = ended.held;
    st.read_only = s.read_only;
    st.conflicts.insert(st.conflicts.end(), s.conflicts.begin(), s.conflicts.end());
    if (st.conflicts.size() > 10) st.conflicts.erase(st.conflicts.begin(), st.conflicts.end() - 10);
  });
  return success_wait(s, interval);
}

// A round that failed: logged at a bounded pace and shown in the pair's
// status. Gives the wait before the next, longer while the server is away.
std::chrono::nanoseconds report_failure(PairLoop& loop, const SyncError& error) {
  const std::string text = error.text();
  log_failed_round(text, loop.clock.steady_now());
  FailureOutcome out = failure_outcome(error, loop.failures);
  if (out.root_missing && !loop.root_notified) {
    loop.root_notified = true;
    notify_root_missing(loop.setup);
  }
  loop.resting_state = std::string(out.state);
  write_status(*loop.setup.shared, loop.id, [&](PairStatus& st) {
    st.state = loop.resting_state;
    st.last_error = text;
  });
  return out.wait;
}

// With a working watcher a full round still runs every ten minutes.
std::chrono::nanoseconds with_full_round_due(const PairLoop& loop, std::chrono::nanoseconds wait, bool healthy) {
  if (!healthy || !loop.last_full) return wait;
  auto since = loop.clock.steady_now() - *loop.last_full;
  std::chrono::nanoseconds left = since >= 600s ? std::chrono::nanoseconds(0) : 600s - since;
  return std::max<std::chrono::nanoseconds>(std::min(wait, left), 1s);
}

// The wait between rounds; an ask made while the round ran ends it at once.
asio::awaitable<Woke> wait_between_rounds(PairLoop& loop, std::chrono::nanoseconds wait) {
  WatchShared* watch_signal = loop.watch.running() ? loop.watch.shared.get() : nullptr;
  loop.mark("turlar arası bekleme", wait);
  co_return co_await wait_first(loop.sleeper, wait, loop.wake, loop.asks_seen, loop.own_stop, watch_signal);
}

// Settle: one round for a burst of changes. Rounds that take long are not
// started back to back: the throttle's gap counts from the last full round.
// An ask or a stop meanwhile goes to the top, where an asked round may start
// sooner; the settled change keeps its time.
asio::awaitable<void> settle_changes(PairLoop& loop) {
  const core::SteadyTime noticed = loop.clock.steady_now();
  const auto gap = std::min<std::chrono::nanoseconds>(4 * loop.last_round_duration, 30s);
  loop.due = std::min(loop.due, loop.last_full ? std::max(noticed + 1s, *loop.last_full + gap) : noticed + 1s);
  bool settled = true;
  loop.mark("değişikliklerin durulması", std::chrono::nanoseconds(11s));
  for (;;) {
    std::uint64_t before = loop.watch.shared->change_count.load(std::memory_order_acquire);
    const Woke tick =
        co_await wait_first(loop.sleeper, std::chrono::nanoseconds(1s), loop.wake, loop.asks_seen, loop.own_stop, nullptr);
    if (tick != Woke::Elapsed) {
      settled = false;
      break;
    }
    if (loop.watch.shared->change_count.load(std::memory_order_acquire) == before) break;
    if (loop.clock.steady_now() - noticed >= 10s) break;
  }
  if (!settled) co_return;
  if (loop.last_full) {
    auto since = loop.clock.steady_now() - *loop.last_full;
    if (since < gap) {
      loop.mark("tur aralığı", gap - since);
      co_await wait_first(loop.sleeper, gap - since, loop.wake, loop.asks_seen, loop.own_stop, nullptr);
    }
  }
}

}  // namespace

asio::awaitable<void> run_pair_loop(PairLoopSetup setup, PairLoopDeps deps) {
  RaiseOnExit finished{std::move(deps.finished)};
  const Marker mark{deps.trace.get(), *deps.clock};
  co_await wait_for_previous_loop(setup, deps, mark);
  if (setup.stop.stopped()) co_return;

  PairConfig config{std::filesystem::path(setup.pair.local), setup.pair.remote_id, setup.rules, setup.pair.vaulto};
  std::vector<const StopReceiver*> own_stop;
  own_stop.push_back(&setup.stop);
  mark("izleyicinin kurulması");
  WatchState watch = co_await deps.start_watcher(setup.watch_enabled, config.root, config.rules);
  PairLoop loop(setup, deps, std::move(config), std::move(watch), std::move(own_stop));

  for (;;) {
    if (setup.stop.stopped()) co_return;
    const seconds interval = loop.entry_count > 20000 ? 60s : 20s;
    const WatchMode eff = co_await keep_watcher_going(loop);

    // Counted before the pause is read: a resume is noticed by the count.
    const std::uint64_t asks_now = loop.asks();
    if (is_paused(loop)) {
      co_await rest_while_paused(loop, asks_now);
      continue;
    }
    const bool may_start = co_await rest_before_asked_round(loop, asks_now);
    if (!may_start) continue;

    const bool healthy = eff == WatchMode::Events;
    const EndedRound ended = co_await run_and_save_round(loop);
    std::chrono::nanoseconds wait =
        ended.result ? report_success(loop, *ended.result, ended, interval) : report_failure(loop, ended.result.error());
    wait = with_full_round_due(loop, wait, healthy);
    loop.due = loop.clock.steady_now() + wait;

    const Woke woke = co_await wait_between_rounds(loop, wait);
    if (woke != Woke::Watcher) continue;
    co_await settle_changes(loop);
  }
}

}  // namespace zelvane::sync
