/*
 * Turns the places that pair loops note about themselves into warnings when one stays put too
 * long. A loop writes its place, start and due time into its LoopTrace through atomics; check()
 * reads the live traces, picks the bound that fits and reports a stay once. It also posts small
 * beats to the runtime's workers and the main thread and reports one left unanswered. trace() and
 * check() share the list of traces under a mutex that the loops' own writes never take.
 */
#include "sync/app/watchdog.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace zelvane::sync {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

long long whole_seconds(std::chrono::nanoseconds d) { return static_cast<long long>(duration_cast<seconds>(d).count()); }

}  // namespace

void LoopTrace::at(const char* where, core::SteadyTime now, std::optional<core::SteadyTime> due) {
  // 0 in due_ means no due time, so a real one that counts 0 ns or less is stored as 1.
  due_.store(due ? std::max<std::int64_t>(ns(*due), 1) : 0, std::memory_order_relaxed);
  since_.store(ns(now), std::memory_order_relaxed);
  // Stored last, with release: a reader that sees this place also sees its since and due, or newer
  // ones.
  where_.store(where, std::memory_order_release);
}

LoopTrace::Seen LoopTrace::seen() const {
  Seen s{};
  s.where = where_.load(std::memory_order_acquire);
  s.since = core::SteadyTime(core::SteadyTime::duration(since_.load(std::memory_order_relaxed)));
  if (const auto due = due_.load(std::memory_order_relaxed); due != 0) {
    s.due = core::SteadyTime(core::SteadyTime::duration(due));
  }
  s.stage = stage_.what.load(std::memory_order_acquire);
  s.stage_since = core::SteadyTime(core::SteadyTime::duration(stage_.since_ns.load(std::memory_order_relaxed)));
  return s;
}

SyncWatchdog::SyncWatchdog(const core::Clock& clock, std::function<bool(std::function<void()>)> post_io,
                           std::function<bool(std::function<void()>)> post_main, Bounds bounds)
    : clock_(clock), bounds_(bounds) {
  io_.post = std::move(post_io);
  main_.post = std::move(post_main);
}

std::shared_ptr<LoopTrace> SyncWatchdog::trace(std::string pair_id) {
  auto t = std::make_shared<LoopTrace>();
  // Gives the loop a place before it runs, so a set-up that hangs is measured from here.
  t->at("başlangıç", clock_.steady_now());
  std::lock_guard lock(mu_);
  std::erase_if(traced_, [](const Traced& x) { return x.trace.expired(); });
  traced_.push_back(Traced{std::move(pair_id), t});
  return t;
}

// One beat is in flight at a time, and its flag is shared with the posted closure, so it stays
// valid however late that runs. With a 60 s bound and checks 30 s apart, a beat sent at 0 s is
// quiet at 30 s and reported at 60 s, then not again until an answer clears the report.
void SyncWatchdog::check_beat(Beat& beat, const char* who, core::SteadyTime now, std::vector<std::string>& out) {
  if (!beat.post) return;
  if (beat.sent && beat.answered->load(std::memory_order_acquire)) {
    beat.ever_answered = true;
    beat.sent.reset();
    beat.reported = false;
  }
  if (!beat.sent) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // A beat that was not taken leaves sent empty: no time is counted and the next check tries
    // again.
    if (beat.post([answered] { answered->store(true, std::memory_order_release); })) {
      beat.answered = std::move(answered);
      beat.sent = now;
    }
    return;
  }
  // A thread that never took one beat (no main loop runs) says nothing.
  if (!beat.ever_answered || beat.reported || now - *beat.sent < bounds_.beat) return;
  beat.reported = true;
  out.push_back(std::string(who) + " " + std::to_string(whole_seconds(now - *beat.sent)) + " s");
  log::warn(log::target::sync, "{} {} s'dir iş almıyor", who, whole_seconds(now - *beat.sent));
}

std::vector<std::string> SyncWatchdog::check() {
  const core::SteadyTime now = clock_.steady_now();
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  check_beat(io_, "eşitleme iş parçacıkları", now, out);
  check_beat(main_, "ana iş parçacığı", now, out);
  std::erase_if(traced_, [](const Traced& x) { return x.trace.expired(); });
  for (auto& t : traced_) {
    const auto trace = t.trace.lock();
    if (!trace) continue;
    const LoopTrace::Seen s = trace->seen();
    if (s.where == nullptr) continue;
    // A round is judged by its stage: each stage restarts the count.
    const char* place = s.where;
    core::SteadyTime since = s.since;
    std::chrono::nanoseconds bound = bounds_.elsewhere;
    bool overrun = false;
    if (s.stage != nullptr) {
      since = s.stage_since;
      place = s.stage;
      bound = bounds_.round_stage;
    } else if (s.due) {
      // Counted from the end of the wait: with the default 120 s, a wait due at 100 s is reported
      // from 220 s on.
      since = *s.due;
      bound = bounds_.wait_overrun;
      overrun = true;
    }
    if (now - since < bound) continue;
    const std::int64_t key = since.time_since_epoch().count();
    // Place and start together name one stay; coming back to the same place later gives a new
    // start and a new line.
    if (t.reported_where == place && t.reported_since == key) continue;
    t.reported_where = place;
    t.reported_since = key;
    const long long for_s = whole_seconds(now - (overrun ? *s.due : since));
    out.push_back(t.pair_id + " " + place + " " + std::to_string(for_s) + " s");
    if (overrun) {
      log::warn(log::target::sync, "eşitleme döngüsü {:?} beklemesini {} s aştı: {}", t.pair_id, for_s, place);
    } else {
      log::warn(log::target::sync, "eşitleme döngüsü {:?} {} s'dir aynı yerde: {}", t.pair_id, for_s, place);
    }
  }
  return out;
}

}  // namespace zelvane::sync
