#include "sync/app/pair_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_sleeper.hpp"
#include "support/file_log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::TarselError;

struct Note {
  std::string tag, title, body;
};

class FakeApp final : public SyncApp {
 public:
  void notify_system(std::string_view tag, std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu);
    notes.push_back({std::string(tag), std::string(title), std::string(body)});
  }
  core::SyncSettings sync_settings() const override {
    std::lock_guard lock(mu);
    return settings;
  }
  std::size_t count(std::string_view tag) const {
    std::lock_guard lock(mu);
    return std::count_if(notes.begin(), notes.end(), [&](const Note& n) { return n.tag == tag; });
  }
  mutable std::mutex mu;
  std::vector<Note> notes;
  core::SyncSettings settings;
};

struct LoopRig;
asio::awaitable<RoundResult> fake_round(LoopRig* rig, RoundContext& ctx);
asio::awaitable<WatchState> fake_watcher(LoopRig* rig, std::filesystem::path root, std::vector<IgnoreRule> rules);

// One pair loop on a one-thread context with a fake clock and a scripted round.
struct LoopRig {
  asio::io_context io;
  test::FakeClock clock;
  test::FakeSleeper sleeper{clock};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<SyncShared> shared = std::make_shared<SyncShared>();
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  test::TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path state_path = dir.path() / "sync" / "p1.json";

  std::deque<RoundResult> script;  // results in order; idle rounds once empty
  std::chrono::seconds round_takes{0};
  int rounds = 0;
  int active = 0;
  int max_active = 0;
  std::vector<DeleteDecision> decisions;
  std::vector<std::string> cursors;  // the state's cursor as each round found it
  std::chrono::nanoseconds asked_rest_floor = kAskedRestFloor;
  bool real_watcher = false;
  WatchMode poll_mode = WatchMode::PollFailed;
  int watcher_starts = 0;
  std::shared_ptr<WatchShared> watch_shared;
  std::shared_ptr<LoopTrace> trace;  // given to the loop when set
  const char* round_stage = nullptr;  // the stage each round says it is in

  LoopRig() { fs::create_directories(root); }
  ~LoopRig() {
    for (auto& s : stops) s.raise();
    io.poll();
  }

  std::vector<StopSender> stops;

  // Starts a loop; gives its end flag.
  StopReceiver start(std::optional<StopReceiver> after = std::nullopt, bool paused = false) {
    StopFlag stop = StopFlag::make();
    StopFlag done = StopFlag::make();
    stops.push_back(stop.sender);
    core::SyncPair pair{"p1", "https://t.example", root.string(), std::nullopt, "abc", "Docs", paused, {}};
    PairLoopSetup setup{app, pair, {}, state_path, shared, wake, nullptr, nullptr, true, core::Lang::En,
                        net::TarselSession{}, stop.receiver};
    PairLoopDeps deps;
    deps.round = [this](RoundContext& ctx) { return fake_round(this, ctx); };
    deps.start_watcher = [this](bool, fs::path r, std::vector<IgnoreRule> rules) {
      return fake_watcher(this, std::move(r), std::move(rules));
    };
    deps.clock = &clock;
    deps.sleeper = &sleeper;
    deps.device = "pc";
    deps.after = std::move(after);
    deps.finished = done.sender;
    deps.asked_rest_floor = asked_rest_floor;
    deps.trace = trace;
    asio::co_spawn(io, run_pair_loop(std::move(setup), std::move(deps)), asio::detached);
    io.poll();
    return done.receiver;
  }
  void stop_last() { stops.back().raise(); }

  void advance(std::chrono::nanoseconds d) {
    io.poll();
    clock.advance(d);
    io.poll();
  }
  PairStatus status() {
    std::lock_guard lock(shared->mu);
    return shared->statuses["p1"];
  }
};

asio::awaitable<RoundResult> fake_round(LoopRig* rig, RoundContext& ctx) {
  ++rig->rounds;
  rig->max_active = std::max(rig->max_active, ++rig->active);
  rig->decisions.push_back(ctx.decision);
  rig->cursors.push_back(ctx.state.cursor);
  ctx.state.cursor = "r" + std::to_string(rig->rounds);
  if (rig->round_stage != nullptr && ctx.stage != nullptr) ctx.stage->set(rig->round_stage, rig->clock.steady_now());
  if (rig->round_takes.count()) co_await rig->sleeper.sleep_for(rig->round_takes);
  --rig->active;
  if (rig->script.empty()) co_return RoundStats{};
  RoundResult r = std::move(rig->script.front());
  rig->script.pop_front();
  co_return r;
}

asio::awaitable<WatchState> fake_watcher(LoopRig* rig, std::filesystem::path root, std::vector<IgnoreRule> rules) {
  if (rig->real_watcher) {
    WatchState st = setup_watcher(root, rules);
    rig->watch_shared = st.shared;
    co_return st;
  }
  ++rig->watcher_starts;
  co_return watch_state_without_watcher(rig->poll_mode);
}

RoundResult fail_with(SyncError e) { return std::unexpected(std::move(e)); }

TEST(PairLoopOutcome, FailureTable) {
  struct Case {
    SyncError error;
    std::string_view state;
    std::chrono::seconds wait;
    bool root;
  } cases[] = {
      {SyncError::local_missing(), "error", 60s, true},
      {SyncError::remote_missing(), "error", 60s, true},
      {SyncError::too_many(), "error", 60s, false},
      {SyncError::from_io("disk"), "error", 60s, false},
      {SyncError::from_tarsel(TarselError::unauthorized()), "signed_out", 3600s, false},
      {SyncError::from_tarsel(TarselError::not_found()), "error", 60s, false},
      {SyncError::from_tarsel(TarselError::quota()), "error", 60s, false},
      {SyncError::from_tarsel(TarselError::http(400, "")), "error", 60s, false},
      {SyncError::from_tarsel(TarselError::http(429, "")), "offline", 10s, false},
      {SyncError::from_tarsel(TarselError::http(503, "")), "offline", 10s, false},
      {SyncError::from_tarsel(TarselError::network("reset")), "offline", 10s, false},
  };
  for (const auto& c : cases) {
    std::uint32_t failures = 0;
    FailureOutcome out = failure_outcome(c.error, failures);
    EXPECT_EQ(out.state, c.state) << c.error.text();
    EXPECT_EQ(out.wait, c.wait) << c.error.text();
    EXPECT_EQ(out.root_missing, c.root) << c.error.text();
  }
  std::uint32_t failures = 0;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i)
    waits.push_back(failure_outcome(SyncError::from_tarsel(TarselError::network("x")), failures).wait.count());
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 300, 300, 300}));

  RoundStats idle;
  EXPECT_EQ(success_wait(idle, 20s), 20s);
  EXPECT_EQ(success_wait(idle, 60s), 60s);
  RoundStats skipped;
  skipped.skipped = 1;
  EXPECT_EQ(success_wait(skipped, 20s), 5s);
  RoundStats conflict;
  conflict.conflicts = {"a"};
  EXPECT_EQ(success_wait(conflict, 20s), 5s);
}

TEST(PairLoop, FirstRoundAtOnceThenItsWait) {
  LoopRig rig;
  RoundStats busy;
  busy.uploaded = 1;
  rig.script = {busy, RoundStats{}};
  rig.start();
  ASSERT_EQ(rig.rounds, 1);
  EXPECT_EQ(rig.status().state, "idle");
  EXPECT_EQ(rig.status().watch, "poll-failed");
  EXPECT_EQ(rig.status().uploaded, 1u);
  EXPECT_TRUE(rig.status().last_sync.has_value());
  EXPECT_TRUE(fs::exists(rig.state_path));

  rig.advance(4s);
  EXPECT_EQ(rig.rounds, 1);
  rig.advance(1s);  // after a busy round: 5 s
  EXPECT_EQ(rig.rounds, 2);
  rig.advance(19s);
  EXPECT_EQ(rig.rounds, 2);
  rig.advance(1s);  // after an idle round: 20 s
  EXPECT_EQ(rig.rounds, 3);

  // sync_wake starts the next iteration at once.
  rig.wake->notify_all();
  rig.io.poll();
  EXPECT_EQ(rig.rounds, 4);
}

// When asked rounds start. An ask is kept while a round runs and starts the
// next round as it ends; an asked round waits only after another
// asked round, for four times that round's length (5 s to 30 s) or the
// loop's own wait if that ends first; an answer to a held deletion goes at
// once, but only while no round has taken one; a pause ends the wait and a
// resume takes it up again; a stop ends the loop. While it waits the pair
// says what the last round left, never a word of its own.
enum class Act { None, Ask, Answer, Pause, Resume, Stop };
struct Step {
  std::chrono::seconds after;  // advanced before the act
  Act act;
  int rounds;  // begun so far, after the act
  std::string_view state;
};

TEST(PairLoop, AskedRoundTimings) {
  RoundStats held;
  held.held_deletes = true;
  const auto gone = fail_with(SyncError::from_tarsel(TarselError::not_found()));  // "error", 60 s
  struct Case {
    const char* name;
    std::chrono::seconds round_takes;
    std::vector<RoundResult> script;
    std::vector<Step> steps;
    std::vector<DeleteDecision> decisions = {};  // as the rounds took them, when given
  } cases[] = {
      {"an ask 1 s into a 10 s round",
       10s,
       {},
       {{1s, Act::Ask, 1, "syncing"},
        {9s, Act::None, 2, "syncing"},  // right as the first ends
        {10s, Act::None, 2, "idle"},
        {1s, Act::Ask, 2, "idle"},  // 1 s after an asked round: its rest is 30 s
        {18s, Act::None, 2, "idle"},
        {1s, Act::None, 3, "syncing"}}},  // the loop's own 20 s came first
      {"answers to a held deletion",
       10s,
       {held, held, gone},
       {{10s, Act::None, 1, "waiting_decision"},
        {1s, Act::Ask, 2, "syncing"},
        {10s, Act::None, 2, "waiting_decision"},
        {1s, Act::Answer, 3, "syncing"},  // at once, though an asked round just ended
        {10s, Act::None, 3, "error"},
        {1s, Act::Answer, 3, "error"},  // the last answer was taken: an ordinary ask
        {28s, Act::None, 3, "error"},
        {1s, Act::None, 4, "syncing"}},  // 30 s after the failed asked round
       {DeleteDecision::None, DeleteDecision::None, DeleteDecision::Delete, DeleteDecision::Delete}},
      {"a page asking again and again",
       2s,
       {},
       {{2s, Act::None, 1, "idle"},
        {1s, Act::Ask, 2, "syncing"},
        {2s, Act::None, 2, "idle"},
        {1s, Act::Ask, 2, "idle"},  // rest: 4 x 2 s after 5 s
        {1s, Act::Ask, 2, "idle"},
        {5s, Act::Ask, 2, "idle"},
        {1s, Act::None, 3, "syncing"},  // 13 s: one round for the three asks
        {1s, Act::Ask, 3, "syncing"},
        {1s, Act::None, 3, "idle"},  // kept from the round, resting until 23 s
        {1s, Act::Pause, 3, "paused"},
        {1s, Act::Resume, 3, "idle"},  // resting again, no longer paused
        {6s, Act::None, 4, "syncing"},
        {2s, Act::None, 4, "idle"},
        {1s, Act::Ask, 4, "idle"},
        {1s, Act::Stop, 4, "idle"}}},  // ended; the status keeps the round's word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    rig.round_takes = c.round_takes;
    rig.script.assign(c.script.begin(), c.script.end());
    StopReceiver done = rig.start();
    ASSERT_EQ(rig.rounds, 1);
    std::chrono::seconds t{0};
    for (const auto& step : c.steps) {
      t += step.after;
      rig.advance(step.after);
      switch (step.act) {
        case Act::None: break;
        case Act::Ask: rig.wake->notify_all(); break;
        case Act::Answer: {
          std::lock_guard lock(rig.shared->mu);
          rig.shared->delete_decisions["p1"] = true;
        }
          rig.wake->notify_all();
          break;
        case Act::Pause:
        case Act::Resume: {
          std::lock_guard lock(rig.app->mu);
          rig.app->settings.paused = step.act == Act::Pause;
        }
          rig.wake->notify_all();
          break;
        case Act::Stop: rig.stop_last(); break;
      }
      rig.io.poll();
      EXPECT_EQ(rig.rounds, step.rounds) << "at " << t.count() << " s";
      EXPECT_EQ(rig.status().state, step.state) << "at " << t.count() << " s";
    }
    EXPECT_EQ(done.stopped(), c.steps.back().act == Act::Stop);
    if (!c.decisions.empty()) {
      EXPECT_EQ(rig.decisions, c.decisions);
    }
    EXPECT_EQ(rig.max_active, 1);
  }
}

TEST(PairLoop, AskedRest) {
  EXPECT_EQ(asked_rest(0s, 5s), 5s);
  EXPECT_EQ(asked_rest(2s, 5s), 8s);
  EXPECT_EQ(asked_rest(60s, 5s), 30s);
}

// Items held back until the user acts show as pending, but the loop keeps its
// idle pace: another round sooner would find them just the same.
TEST(PairLoop, HeldItemsArePendingWithoutQuickerRounds) {
  LoopRig rig;
  RoundStats held;
  held.held = 2;
  held.skipped = 1;
  RoundStats still_held;
  still_held.held = 2;
  rig.script = {held, still_held, RoundStats{}};
  rig.start();
  EXPECT_EQ(rig.status().state, "idle");
  EXPECT_EQ(rig.status().pending, 3u);
  rig.advance(5s);  // the busy file: 5 s
  ASSERT_EQ(rig.rounds, 2);
  EXPECT_EQ(rig.status().pending, 2u);
  rig.advance(19s);
  EXPECT_EQ(rig.rounds, 2);
  rig.advance(1s);
  EXPECT_EQ(rig.rounds, 3);
  EXPECT_EQ(rig.status().pending, 0u);
}

TEST(PairLoop, OfflineBackOffGrowsAndASuccessResetsIt) {
  LoopRig rig;
  for (int i = 0; i < 7; ++i) rig.script.push_back(fail_with(SyncError::from_tarsel(TarselError::network("down"))));
  rig.script.push_back(RoundStats{});
  rig.script.push_back(fail_with(SyncError::from_tarsel(TarselError::network("down"))));
  rig.start();
  int expected = 1;
  for (long w : {10, 20, 40, 80, 160, 300, 300}) {
    EXPECT_EQ(rig.status().state, "offline");
    EXPECT_EQ(rig.status().last_error, "network: down");
    rig.advance(std::chrono::seconds(w - 1));
    EXPECT_EQ(rig.rounds, expected) << w;
    rig.advance(1s);
    EXPECT_EQ(rig.rounds, ++expected) << w;
  }
  // The success, then the first failure after it waits 10 s again.
  rig.advance(20s);
  EXPECT_EQ(rig.rounds, ++expected);
  EXPECT_EQ(rig.status().state, "offline");
  rig.advance(10s);
  EXPECT_EQ(rig.rounds, ++expected);
}

// Each round starts from what the last saved round left, whether kept in
// memory or read back; never from a round that was not saved, a save that
// failed, or a file that changed under the loop.
TEST(PairLoop, RoundsStartFromTheLastSavedState) {
  LoopRig rig;
  rig.script = {RoundStats{}, RoundStats{}, fail_with(SyncError::from_io("disk")), RoundStats{}, RoundStats{},
                RoundStats{}};
  rig.start();                 // r1, saved
  rig.advance(20s);            // r2, saved
  rig.advance(20s);            // r3, not saved
  rig.advance(60s);            // r4, saved
  ASSERT_EQ(rig.rounds, 4);
  PairState theirs;
  theirs.cursor = "theirs";
  ASSERT_TRUE(save_pair_state(rig.state_path, theirs).has_value());
  fs::create_directory(core::temp_path(rig.state_path));
  rig.advance(20s);            // r5: its save fails
  rig.advance(20s);            // r6
  ASSERT_EQ(rig.rounds, 6);
  EXPECT_EQ(rig.cursors, (std::vector<std::string>{"", "r1", "r2", "r2", "theirs", "theirs"}));
}

TEST(PairLoop, RootLossNoticedOncePerLoss) {
  LoopRig rig;
  rig.script = {fail_with(SyncError::local_missing()), fail_with(SyncError::local_missing()), RoundStats{},
                fail_with(SyncError::remote_missing())};
  rig.start();
  EXPECT_EQ(rig.status().state, "error");
  EXPECT_FALSE(fs::exists(rig.state_path));  // not saved after a missing root
  rig.advance(60s);
  EXPECT_EQ(rig.rounds, 2);
  EXPECT_EQ(rig.app->count("sync-root"), 1u);
  rig.advance(60s);
  rig.advance(20s);
  EXPECT_EQ(rig.rounds, 4);
  EXPECT_EQ(rig.app->count("sync-root"), 2u);
  EXPECT_EQ(rig.app->notes.back().body, rig.root.string());
}

TEST(PairLoop, ConflictsAndHeldDeletions) {
  LoopRig rig;
  RoundStats s;
  for (int i = 0; i < 12; ++i) s.conflicts.push_back("c" + std::to_string(i));
  s.errors = {"a.txt: io: denied", "b.txt: io: denied"};
  s.held_deletes = true;
  rig.script = {s};
  rig.start();
  EXPECT_EQ(rig.app->count("sync-conflict"), 12u);
  EXPECT_EQ(rig.app->notes.front().body, "Both copies were kept: c0");
  EXPECT_EQ(rig.app->count("sync-delete"), 1u);
  PairStatus st = rig.status();
  EXPECT_EQ(st.state, "waiting_decision");
  EXPECT_EQ(st.last_error, "a.txt: io: denied");
  ASSERT_EQ(st.conflicts.size(), 10u);
  EXPECT_EQ(st.conflicts.front(), "c2");
  EXPECT_EQ(st.conflicts.back(), "c11");
}

TEST(PairLoop, ServerNamesThatCannotExistLocallyCannotFlushTheLog) {
  LoopRig rig;
  test::InstalledFileLog logged(rig.dir.path() / "logs");
  auto blocked = [](std::string_view tag) {
    RoundStats s;
    for (int i = 0; i < 20000; ++i) s.blocked_paths.push_back(fmt::format("d/{}\x1b[2J{:05}.", tag, i));
    return s;
  };
  // The same set twice, then every name renamed once.
  rig.script = {blocked("a"), blocked("a"), blocked("b")};
  rig.start();
  rig.advance(20s);
  rig.advance(20s);
  ASSERT_EQ(rig.rounds, 3);

  EXPECT_FALSE(fs::exists(logged.file(1)));
  // Ten records, each naming as many paths as one line holds, none cut.
  const auto named = logged.lines_with("eşitlenemeyen yol: d/");
  ASSERT_EQ(named.size(), 10u);
  EXPECT_NE(named.front().find("eşitlenemeyen yol: d/a\\x1b[2J00000. | d/a\\x1b[2J00001. | "), std::string::npos)
      << named.front().substr(0, 200);
  for (const auto& line : named) {
    EXPECT_LE(line.size(), log::kMaxLineBytes);
    EXPECT_GT(line.size(), log::kMaxLineBytes / 2);
    EXPECT_EQ(line.find("kesildi"), std::string::npos);
  }
  // The first round's count at its end; the rest, and the renamed ones
  // within the same minute, are only counted.
  const auto lines = logged.lines();
  ASSERT_EQ(lines.size(), 1 + named.size() + 2);
  EXPECT_TRUE(lines[11].ends_with("eşitlenemeyen yol: çok sık; benzer kayıtlar bir süre yalnızca sayılacak"));
  EXPECT_NE(lines[12].find("eşitlenemeyen yol: son 0 saniyede "), std::string::npos) << lines[12];
}

// Held items stay from round to round: those the gate held back are named
// in later rounds, as it lets them through, each once. Thousands of them
// take a few records, so all are named within minutes.
TEST(PairLoop, EveryHeldPathIsNamedOnceWithinMinutes) {
  LoopRig rig;
  test::InstalledFileLog logged(rig.dir.path() / "logs");
  RoundStats s;
  for (int i = 0; i < 5000; ++i) s.blocked_paths.push_back(fmt::format("Belgeler/Ar\u015fiv/rapor-{:04}.pdf", i));
  s.held = s.blocked_paths.size();
  constexpr int kRounds = 30;  // ten minutes, a round every 20 s
  for (int r = 0; r < kRounds; ++r) rig.script.push_back(s);
  rig.start();
  for (int r = 1; r < kRounds; ++r) rig.advance(20s);
  ASSERT_EQ(rig.rounds, kRounds);
  std::map<std::string, int> times;
  const std::string head = "eşitlenemeyen yol: ";
  const auto records = logged.lines_with(head + "Belgeler/");
  EXPECT_LE(records.size(), 20u);
  for (const auto& line : records) {
    std::string_view names = std::string_view(line).substr(line.find(head) + head.size());
    for (std::size_t at = 0; at <= names.size();) {
      const auto end = std::min(names.find(" | ", at), names.size());
      ++times[std::string(names.substr(at, end - at))];
      at = end + 3;
    }
  }
  EXPECT_EQ(times.size(), s.blocked_paths.size());
  for (const auto& path : s.blocked_paths) EXPECT_EQ(times[path], 1) << path;
}

// The page asks for a round a second after each one until `rounds` ran. The
// rest before an asked round is cut to that second: the log's bounds must
// hold however fast rounds come.
void ask_every_second(LoopRig& rig, int rounds) {
  ASSERT_EQ(rig.asked_rest_floor, 1s) << "set before the loop starts";
  for (int r = 1; r < rounds; ++r) {
    rig.clock.advance(1s);
    rig.wake->notify_all();
    rig.io.poll();
    ASSERT_EQ(rig.rounds, r + 1);
  }
}

TEST(PairLoop, NamesRenamedEveryRoundAtThePagesPaceKeepTheLogsHistory) {
  LoopRig rig;
  test::InstalledFileLog logged(rig.dir.path() / "logs");
  // Twelve unusable names of 1,000 control bytes, renamed every round.
  const std::string junk = [] {
    std::string j;
    for (int i = 0; i < 1000; ++i) j += static_cast<char>(1 + i % 31);
    return j;
  }();
  constexpr int kRounds = 601;
  for (int r = 0; r < kRounds; ++r) {
    RoundStats s;
    for (int i = 0; i < 12; ++i) s.blocked_paths.push_back(fmt::format("{}{}-{}", junk, r, i));
    rig.script.push_back(std::move(s));
  }
  rig.asked_rest_floor = 1s;
  rig.start();
  // The page asks for a round every second after each one, for ten minutes.
  ask_every_second(rig, kRounds);

  logged.expect_history_and_bound();
  // A few at first, then one a minute with the count of the rest. Each
  // record holds four of the names (three records a round), the first ten
  // written in the first four rounds.
  EXPECT_EQ(logged.lines_with("eşitlenemeyen yol: \\x01").size(), 10u + 10u);
  const auto counts = logged.lines_with("benzer kayıt yazılmadı");
  ASSERT_EQ(counts.size(), 10u);
  EXPECT_TRUE(counts.front().ends_with("eşitlenemeyen yol: son 0 saniyede 2 benzer kayıt yazılmadı")) << counts.front();
  for (std::size_t i = 1; i < counts.size(); ++i)
    EXPECT_TRUE(counts[i].ends_with("eşitlenemeyen yol: son 59 saniyede 179 benzer kayıt yazılmadı")) << counts[i];
}

TEST(PairLoop, RoundsFailingAtThePagesPaceKeepTheLogsHistory) {
  LoopRig rig;
  test::InstalledFileLog logged(rig.dir.path() / "logs");
  const std::string answer(200, 'x');
  constexpr int kRounds = 601;
  for (int r = 0; r < kRounds; ++r) {
    rig.script.push_back(fail_with(SyncError::from_tarsel(TarselError::http(500, answer + std::to_string(r)))));
  }
  rig.asked_rest_floor = 1s;
  rig.start();
  ask_every_second(rig, kRounds);

  logged.expect_history_and_bound();
  const auto failed = logged.lines_with("eşitleme turu başarısız: http 500");
  EXPECT_EQ(failed.size(), 10u + 10u);
  EXPECT_TRUE(failed.front().ends_with(answer + "0")) << failed.front();
  const auto counts = logged.lines_with("eşitleme turu başarısız: son ");
  // The rest counted, one line a minute.
  ASSERT_EQ(counts.size(), 9u);
  for (const auto& c : counts) EXPECT_TRUE(c.ends_with("son 60 saniyede 59 benzer kayıt yazılmadı")) << c;
}

TEST(PairLoop, DecisionsGoToTheNextRoundOnce) {
  LoopRig rig;
  {
    std::lock_guard lock(rig.shared->mu);
    rig.shared->delete_decisions["p1"] = false;
  }
  rig.start();
  rig.advance(20s);
  EXPECT_EQ(rig.decisions, (std::vector<DeleteDecision>{DeleteDecision::Keep, DeleteDecision::None}));
}

TEST(PairLoop, PausedLoopWaitsAndEndsAtOnceWhenStopped) {
  LoopRig rig;
  rig.app->settings.paused = true;
  StopReceiver done = rig.start();
  EXPECT_EQ(rig.rounds, 0);
  EXPECT_EQ(rig.status().state, "paused");
  rig.stop_last();
  rig.io.poll();
  EXPECT_TRUE(done.stopped());
}

TEST(PairLoop, RestartedLoopWaitsForThePreviousRound) {
  LoopRig rig;
  rig.round_takes = 100s;
  StopReceiver first = rig.start();
  ASSERT_EQ(rig.rounds, 1);
  rig.stop_last();  // mid-round: the round runs to its end
  rig.start(first);
  EXPECT_EQ(rig.rounds, 1);
  rig.advance(100s);
  EXPECT_TRUE(first.stopped());
  EXPECT_EQ(rig.rounds, 2);
  EXPECT_EQ(rig.max_active, 1);
}

TEST(PairLoop, FailedOrLimitedWatchersAreRetriedAfterTenMinutes) {
  struct Case {
    WatchMode mode;
    int starts_after_ten_minutes;
  } cases[] = {{WatchMode::PollFailed, 2}, {WatchMode::PollLimit, 2}, {WatchMode::PollRemote, 1},
               {WatchMode::PollManaged, 1}};
  for (const auto& c : cases) {
    LoopRig rig;
    rig.poll_mode = c.mode;
    rig.start();
    EXPECT_EQ(rig.status().watch, watch_mode_name(c.mode));
    for (int i = 0; i < 29; ++i) rig.advance(20s);  // 580 s
    EXPECT_EQ(rig.watcher_starts, 1);
    rig.advance(20s);
    EXPECT_EQ(rig.watcher_starts, c.starts_after_ten_minutes) << watch_mode_name(c.mode);
  }
}

// Waits (in real time) for the watcher's thread to have counted n changes.
bool wait_count(const LoopRig& rig, std::uint64_t n) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!rig.watch_shared || rig.watch_shared->change_count.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PairLoop, ABurstOfChangesSettlesIntoOneRound) {
  LoopRig rig;
  rig.real_watcher = true;
  rig.start();
  ASSERT_EQ(rig.rounds, 1);
  ASSERT_EQ(rig.status().watch, "events");

  for (int i = 0; i < 10; ++i) fs::create_directory(rig.root / ("d" + std::to_string(i)));
  ASSERT_TRUE(wait_count(rig, 10));
  rig.io.poll();  // woken: the loop now waits for a quiet second
  fs::create_directory(rig.root / "late");
  ASSERT_TRUE(wait_count(rig, 11));
  rig.advance(1s);
  EXPECT_EQ(rig.rounds, 1);  // the second was not quiet
  rig.advance(1s);
  EXPECT_EQ(rig.rounds, 2);
  rig.advance(5s);
  EXPECT_EQ(rig.rounds, 2);  // the whole burst went into one round

  // A change after that round starts another one.
  fs::create_directory(rig.root / "after");
  ASSERT_TRUE(wait_count(rig, 12));
  rig.io.poll();
  rig.advance(1s);
  EXPECT_EQ(rig.rounds, 3);
}

TEST(PairLoop, LongRoundsAreNotStartedBackToBack) {
  LoopRig rig;
  rig.real_watcher = true;
  rig.round_takes = 5s;  // the gap after a change: 4 x 5 s since the round's start
  rig.start();
  rig.advance(5s);
  ASSERT_EQ(rig.rounds, 1);
  fs::create_directory(rig.root / "new");
  ASSERT_TRUE(wait_count(rig, 1));
  rig.io.poll();
  rig.advance(1s);  // settled at 6 s
  rig.advance(13s);
  EXPECT_EQ(rig.rounds, 1);
  rig.advance(1s);
  EXPECT_EQ(rig.rounds, 2);
}


bool names(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A loop that stays where it should not leaves where in the log, once per
// stay: a round long in one stage, a wait its workers never end, and the
// workers not taking work.
TEST(PairLoop, AStallLeavesWhereTheLoopWaitsInTheLog) {
  test::LogCapture log(log::Level::Info);
  LoopRig rig;
  std::vector<std::function<void()>> beats;  // handed to workers that stop taking them
  SyncWatchdog watchdog(rig.clock, [&](std::function<void()> beat) {
    beats.push_back(std::move(beat));
    return true;
  }, nullptr);
  rig.trace = watchdog.trace("p1");
  rig.round_stage = "yerel tarama";
  rig.round_takes = 30min;
  rig.start();
  EXPECT_TRUE(watchdog.check().empty());
  beats.back()();  // the workers take the first beat
  rig.advance(19min);
  EXPECT_TRUE(watchdog.check().empty()) << "a round may be long";
  rig.advance(2min);
  auto lines = watchdog.check();
  EXPECT_TRUE(names(lines, "p1 yerel tarama")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(names(lines, "eşitleme iş parçacıkları")) << "the second beat was never taken";
  rig.advance(1min);
  EXPECT_TRUE(watchdog.check().empty()) << "once per stay";

  // The round ends; its wait of 20 s is never ended, as with workers that
  // stopped: time passes, the loop is not run.
  rig.advance(9min);
  ASSERT_EQ(rig.rounds, 1);
  rig.clock.advance(3min);
  lines = watchdog.check();
  EXPECT_TRUE(names(lines, "p1 turlar arası bekleme")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(names(log.messages(), "beklemesini")) << ::testing::PrintToString(log.messages());
}

}  // namespace
}  // namespace zelvane::sync
