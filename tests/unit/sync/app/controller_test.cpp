/*
 * Tests how the sync controller turns settings, managed rules and a session into running pair
 * loops. The loops themselves never run here: the controller hands each one to a callback that
 * records its setup and its flags, and the tests raise the end flag in the loop's place. Jobs the
 * controller posts are queued until a test runs them, which makes visible what has to wait. Most
 * tests follow one path: store pairs, sign in, call start_sync, change something, then check which
 * loops were kept, stopped or added.
 */
#include "sync/app/controller.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::sync {
namespace {

namespace fs = std::filesystem;
constexpr const char* kServer = "https://t.example";

// The controller needs an app to hand on to its loops; as none of them runs, empty answers are
// enough.
class NullApp final : public SyncApp {
 public:
  void notify_system(std::string_view, std::string_view, std::string_view) override {}
  core::SyncSettings sync_settings() const override { return {}; }
};

// The local folder "/data/<id>" is just a text to compare: no loop runs, so nothing opens it.
core::SyncPair pair(std::string id, std::string server = kServer) {
  return core::SyncPair{id, std::move(server), "/data/" + id, std::nullopt, "abc", "Docs", false, {}};
}

// What the controller passed for one loop. "after" is the end flag of the loop it replaces, if
// there is one; "finished" is the flag this loop would raise at its own end, raised by the tests
// instead.
struct Started {
  PairLoopSetup setup;
  std::optional<StopReceiver> after;
  StopSender finished;
};

// The controller with a settings file in a temp folder; loops are recorded,
// never run; posted jobs wait in a queue.
struct ControllerRig {
  // The order of the members matters. settings and ctl take their paths from dir, and ctl keeps
  // pointers to settings and managed and fills started and posted through its callbacks. It is
  // therefore built last and destroyed first.
  test::TempDir dir;
  core::Managed managed;
  core::SettingsStore settings{core::Settings{}, dir.path() / "settings.json"};
  std::vector<Started> started;
  std::vector<std::function<void()>> posted;
  // managed is passed by pointer, so a test can change a rule later and the next start_sync
  // follows it. The callbacks capture this, so a rig must stay where it was built.
  SyncController ctl{SyncController::Env{&settings, &managed, dir.path() / "sync", std::make_shared<NullApp>(),
                                         core::Lang::En,
                                         [this](PairLoopSetup s, std::optional<StopReceiver> a, StopSender f) {
                                           started.push_back(Started{std::move(s), std::move(a), std::move(f)});
                                         },
                                         [this](std::function<void()> job) { posted.push_back(std::move(job)); }}};

  // The mutex is released on return, before a test calls start_sync on the new pairs.
  void set_pairs(std::vector<core::SyncPair> pairs) {
    std::lock_guard lock(settings.mutex());
    settings.record().sync.pairs = std::move(pairs);
  }
  void sign_in() { ctl.set_session(net::TarselSession{kServer, "tok", nullptr}, kServer); }
  // Ids of the loops the controller holds as running, read under the lock that guards the table. A
  // stopped loop stays in started but leaves this list.
  std::vector<std::string> running() {
    std::lock_guard lock(ctl.shared()->mu);
    std::vector<std::string> ids;
    for (const auto& [id, rt] : ctl.shared()->loops) ids.push_back(id);
    return ids;
  }
  void run_posted() {
    // The queue is taken out before the jobs run, so a job that posts another one does not disturb
    // this pass; the new job waits for the next call.
    auto jobs = std::move(posted);
    posted.clear();
    for (auto& j : jobs) j();
  }
};

TEST(SyncController, StartsOneLoopPerPairOfTheSignedInServer) {
  ControllerRig rig;
  rig.set_pairs({pair("a"), pair("b", "https://other.example"), pair("c")});
  rig.ctl.start_sync();
  EXPECT_TRUE(rig.started.empty());  // signed out: nothing runs

  rig.sign_in();
  int woken = 0;
  // A waiter is called once and then forgotten. It is registered again before the second start, so
  // woken goes to 1 and then to 2; if waiters stayed, it would reach 3.
  rig.ctl.wake()->wait([&] { ++woken; });
  rig.ctl.start_sync();
  ASSERT_EQ(rig.started.size(), 2u);
  EXPECT_EQ(rig.running(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(rig.started[0].setup.state_path, rig.dir.path() / "sync" / "a.json");
  // Neither the pair nor the managed settings add a pattern here, so just the defaults remain.
  EXPECT_EQ(rig.started[0].setup.rules.size(), DEFAULT_IGNORE.size());
  EXPECT_FALSE(rig.started[0].after.has_value());
  EXPECT_EQ(woken, 1);

  // Unchanged settings keep every loop and wake them all.
  rig.ctl.wake()->wait([&] { ++woken; });
  rig.ctl.start_sync();
  EXPECT_EQ(rig.started.size(), 2u);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(rig.started[0].setup.stop.stopped());
}

TEST(SyncController, AChangedPairRestartsOnlyItsLoopAfterTheOldOne) {
  ControllerRig rig;
  rig.managed.sync_ignore = {"*.bak"};
  rig.set_pairs({pair("a"), pair("b")});
  rig.sign_in();
  rig.ctl.start_sync();
  ASSERT_EQ(rig.started.size(), 2u);
  // One managed pattern on top of the defaults. The edited pair below brings one of its own, which
  // makes two.
  EXPECT_EQ(rig.started[0].setup.rules.size(), DEFAULT_IGNORE.size() + 1);

  auto edited = pair("b");
  edited.ignore = {"*.log"};
  rig.set_pairs({pair("a"), edited});
  rig.ctl.start_sync();
  ASSERT_EQ(rig.started.size(), 3u);
  // started[0] is the loop of "a", started[1] the old loop of "b" and started[2] its replacement.
  EXPECT_FALSE(rig.started[0].setup.stop.stopped());
  EXPECT_TRUE(rig.started[1].setup.stop.stopped());
  EXPECT_EQ(rig.started[2].setup.pair, edited);
  EXPECT_EQ(rig.started[2].setup.rules.size(), DEFAULT_IGNORE.size() + 2);
  // The new loop's first round waits for the old loop to end.
  ASSERT_TRUE(rig.started[2].after.has_value());
  EXPECT_FALSE(rig.started[2].after->stopped());
  rig.started[1].finished.raise();
  EXPECT_TRUE(rig.started[2].after->stopped());
}

TEST(SyncController, DisabledOrStoppedRunsNothing) {
  ControllerRig rig;
  rig.set_pairs({pair("a")});
  rig.sign_in();
  rig.ctl.start_sync();
  // Changed in place with no other call; the next start_sync reads it and stops the loop that was
  // running.
  rig.managed.disable_sync = true;
  rig.ctl.start_sync();
  EXPECT_TRUE(rig.started[0].setup.stop.stopped());
  EXPECT_TRUE(rig.running().empty());

  rig.managed.disable_sync = false;
  rig.ctl.start_sync();
  ASSERT_EQ(rig.started.size(), 2u);
  rig.ctl.stop_sync();
  EXPECT_TRUE(rig.started[1].setup.stop.stopped());
  EXPECT_TRUE(rig.running().empty());
  // stop_sync drops the session too, so a later start_sync has nothing to run until the next
  // sign-in.
  EXPECT_FALSE(rig.ctl.shared()->session.has_value());
}

// Zero means no limit on either side: 0 under a cap of 300 gives 300, and 100 under a cap of 0
// stays 100. When both are set the smaller wins, so 500 under 300 gives 300.
TEST(SyncController, RatesUnderTheManagedCap) {
  struct Case {
    std::uint32_t user;
    std::optional<std::uint32_t> cap;
    std::uint32_t rate;
  } cases[] = {{0, 300, 300}, {500, 300, 300}, {100, 300, 100}, {100, 0, 100},
               {0, 0, 0},     {100, std::nullopt, 100}, {0, std::nullopt, 0}};
  for (const auto& c : cases) EXPECT_EQ(effective_kbps(c.user, c.cap), c.rate) << c.user;

  ControllerRig rig;
  rig.managed.sync_max_up_kbps = 300;
  {
    std::lock_guard lock(rig.settings.mutex());
    rig.settings.record().sync.up_kbps = 500;
    // No cap is set for downloads, so the user's 70 passes through unchanged.
    rig.settings.record().sync.down_kbps = 70;
  }
  rig.ctl.start_sync();  // applied also while signed out
  EXPECT_EQ(rig.ctl.up_limiter()->kbps(), 300u);
  EXPECT_EQ(rig.ctl.down_limiter()->kbps(), 70u);
}

TEST(SyncController, SummaryStates) {
  ControllerRig rig;
  auto paused = pair("p");
  paused.paused = true;
  rig.set_pairs({pair("a"), pair("e"), paused, pair("x", "https://other.example")});
  rig.sign_in();
  {
    std::lock_guard lock(rig.ctl.shared()->mu);
    rig.ctl.shared()->statuses["e"].state = "error";
    // A path left in the status table must not reach the summary: the one from the settings,
    // "/data/e", is expected below.
    rig.ctl.shared()->statuses["e"].local = "stale";
  }
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& p : rig.ctl.sync_summary(std::string(kServer)).pairs) out.push_back(p.state);
    return out;
  };
  // In the order of the settings, without "x" of the other server. "a" has no status yet and
  // counts as idle.
  EXPECT_EQ(states(), (std::vector<std::string>{"idle", "error", "paused"}));
  EXPECT_EQ(rig.ctl.sync_summary(std::string(kServer)).pairs[1].local, "/data/e");
  rig.ctl.stop_sync();
  // Signing out changes just the idle pair; an error or a pause still shows.
  EXPECT_EQ(states(), (std::vector<std::string>{"signed_out", "error", "paused"}));
  EXPECT_TRUE(rig.ctl.sync_summary(std::nullopt).pairs.empty());
}

TEST(SyncController, RemovalDeletesTheStateOnlyAfterTheLoopEnded) {
  ControllerRig rig;
  rig.set_pairs({pair("a")});
  rig.sign_in();
  rig.ctl.start_sync();
  const fs::path state = rig.dir.path() / "sync" / "a.json";
  // With no loop running, the test has to make the folder and the files that a loop would have
  // left.
  fs::create_directories(state.parent_path());
  std::ofstream(state) << "{}";
  const fs::path proven = rig.dir.path() / "sync" / "a.proven";  // the digests kept beside it go too
  std::ofstream(proven) << "";
  {
    std::lock_guard lock(rig.ctl.shared()->mu);
    rig.ctl.shared()->statuses["a"].state = "syncing";
  }
  // The pair leaves the settings first; remove_pair then stops its loop and clears what is left of
  // it.
  rig.set_pairs({});
  bool done = false;
  rig.ctl.remove_pair("a", [&] { done = true; });
  EXPECT_TRUE(rig.started[0].setup.stop.stopped());
  EXPECT_TRUE(rig.posted.empty());  // the loop's round still runs
  EXPECT_TRUE(fs::exists(state));

  // The end of the loop only posts the deletion. Deleting any earlier could let the round still
  // running write the state file back.
  rig.started[0].finished.raise();
  ASSERT_EQ(rig.posted.size(), 1u);
  rig.run_posted();
  EXPECT_TRUE(done);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(proven));
  EXPECT_TRUE(rig.ctl.status_table().statuses.empty());

  // An id without a loop is removed at once (off the caller's thread).
  done = false;
  rig.ctl.remove_pair("zz", [&] { done = true; });
  EXPECT_FALSE(done);
  rig.run_posted();
  EXPECT_TRUE(done);
}

TEST(SyncController, PairIdsThatAreNotOneFileNameTouchNoFile) {
  test::LogCapture log;
  ControllerRig rig;
  // Ids that are paths or that no file could carry, as the settings file or
  // the page could bring them. The sync folder is <dir>/sync, so "../x"
  // names <dir>/x.json and an absolute id replaces the folder.
  const std::vector<std::string> hostile = {
      "", ".", "..", "/", "../victim", "../settings", "a/b", std::string("vic\0tim", 7), std::string(251, 'a'),
      (rig.dir.path() / "absolute").string()};
  // The files that ids such as "../victim", "../settings" and "a/b" would reach if they were
  // joined to the sync folder unchecked.
  const fs::path victims[] = {rig.dir.path() / "victim.json", rig.dir.path() / "settings.json",
                              rig.dir.path() / "sync" / "a" / "b.json", rig.dir.path() / "absolute.json"};
  for (const auto& v : victims) {
    fs::create_directories(v.parent_path());
    // Each file holds its own path, so a file overwritten with another's content is noticed as
    // well as a missing one.
    ASSERT_TRUE(core::write_atomic(v, "kept " + v.string(), false));
  }
  auto unchanged = [&] {
    for (const auto& v : victims)
      if (core::read_file(v).value_or("") != "kept " + v.string()) return false;
    return true;
  };

  std::vector<core::SyncPair> stored;
  for (const auto& id : hostile) stored.push_back(pair(id));
  // 255 bytes in all, the usual limit for one file name; the id of 251 above would make 256.
  stored.push_back(pair(std::string(250, 'b')));  // 250 + ".json" is still one name
  rig.set_pairs(stored);
  rig.sign_in();
  rig.ctl.start_sync();
  rig.ctl.start_sync();  // the refusal is told once per id, not once per start
  ASSERT_EQ(rig.started.size(), 1u);
  EXPECT_EQ(rig.started[0].setup.state_path, rig.dir.path() / "sync" / (std::string(250, 'b') + ".json"));
  // Two starts over ten refused ids must give ten warnings, not twenty.
  std::size_t warnings = 0;
  for (const auto& r : log.records())
    if (r.level == log::Level::Warn && r.target == log::target::sync) ++warnings;
  EXPECT_EQ(warnings, hostile.size());
  EXPECT_EQ(rig.settings.snapshot().sync.pairs, stored) << "the settings stay as stored";
  // Shown as not running, not as the "idle" of a pair that synced.
  const auto shown = rig.ctl.sync_summary(std::string(kServer));
  ASSERT_EQ(shown.pairs.size(), stored.size());
  // The refused pairs were stored first and the summary keeps that order, so index i is the same
  // pair in both lists.
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(shown.pairs[i].state, "error") << i;
    EXPECT_TRUE(shown.pairs[i].last_error) << i;
  }

  for (const auto& id : hostile) {
    bool done = false;
    rig.ctl.remove_pair(id, [&] { done = true; });
    // Runs the job while done is still in scope, as the callback holds a reference to it. A
    // refused id must report its removal like any other.
    rig.run_posted();
    EXPECT_TRUE(done) << id;
  }
  // Checked after the removals, so it covers both the starts and the deletions.
  EXPECT_TRUE(unchanged());
  EXPECT_TRUE(rig.ctl.status_table().statuses.empty()) << "removed with its pair";
}

}  // namespace
}  // namespace zelvane::sync
