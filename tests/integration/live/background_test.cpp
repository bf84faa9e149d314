// The background connection against the fake Tarsel: catch-up, liveness,
// sleep, back-off, stop and the session-expired path.

#include "live_fixture.hpp"

#include <thread>

#include "core/files.hpp"
#include "core/digest.hpp"
#include "live/background.hpp"

namespace zelvane::live::testing {
namespace {

using shell::DesktopState;

TEST_F(LiveTest, FirstRunTakesOnePageShowsNothingAndStoresItsCursor) {
  for (int i = 0; i < 5; ++i) tarsel_.add_event("chat.message", {{"n", i}});
  tarsel_.set_page_size(2);  // more: true after the first page
  start();
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  auto ws = tarsel_.server().wait_for_ws(1);
  ASSERT_TRUE(ws);
  tarsel_.push_event("chat.message", {{"n", 99}});
  ASSERT_TRUE(wait_dispatched(1));

  EXPECT_EQ(event_requests(), 1u);
  EXPECT_EQ(tarsel_.server().requests("GET", "/api/v1/notify/events")[0].query, "after=0");
  const auto d = dispatched();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FALSE(d[0].catch_up);
  EXPECT_EQ(d[0].type, "chat.message");
  EXPECT_EQ(d[0].value, nlohmann::ordered_json({{"n", 99}}));  // the live envelope's payload
  ASSERT_TRUE(test::eventually([&] { return cursor_file() != nullptr; }, 5s));
  EXPECT_EQ(core::read_file(bg_->cursor_path).value(), R"({"cursor":2,"user":"u-1"})");

  // Upgrade headers in their order, after Host.
  const auto req = ws->request();
  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) names.push_back(k);
  const std::vector<std::string> expected = {"Host", "Authorization", "Connection", "Upgrade",
                                             "Sec-WebSocket-Version", "Sec-WebSocket-Key", "Origin", "X-Client"};
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8), expected);
  EXPECT_EQ(req.header("Origin"), server());
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(LiveTest, CatchUpStopsAtTenPagesAndLiveEventsDoNotSkipTheBacklog) {
  for (int i = 0; i < 30; ++i) tarsel_.add_event("chat.message", {{"n", i}});
  tarsel_.set_page_size(2);
  core::write_atomic(dir_.path() / "data" / ("cursor-" + core::sha256_hex(server()) + ".json"),
                     R"({"cursor":1,"user":"u-1"})", false);
  start();
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
  ASSERT_TRUE(wait_dispatched(20));
  ASSERT_TRUE(wait_sleeping());
  EXPECT_EQ(event_requests(), 10u);
  for (const auto& d : dispatched()) EXPECT_TRUE(d.catch_up);

  // A live event far ahead must not move the saved cursor past event 21.
  tarsel_.push_event("chat.message", {{"n", "live"}, {"cursor", 31}});
  ASSERT_TRUE(wait_dispatched(21));
  EXPECT_EQ(dispatched().back().value["cursor"], 31);
  step(5s);  // a tick writes the cursor
  ASSERT_TRUE(test::eventually([&] { return cursor_file()["cursor"] == 21; }, 5s)) << cursor_file().dump();
  EXPECT_EQ(bg_->with_state([](BgState& s) { return s.cursor_seen; }), 21);
}

TEST_F(LiveTest, HelloKeepsTheConnectionAliveAndSilenceReconnects) {
  start();
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  auto ws = tarsel_.server().wait_for_ws(1);
  ASSERT_TRUE(ws);
  step(95s);
  ws->send_text(R"({"type":"hello"})");
  tarsel_.push_event("mark", nullptr);  // arrives after the hello
  ASSERT_TRUE(wait_dispatched(1));
  EXPECT_EQ(dispatched().size(), 1u);  // hello is not dispatched
  step(60s);  // 155 s since connecting, 60 s since the hello
  EXPECT_EQ(ws_requests(), 1u);
  step(40s);  // 100 s of silence exactly: still alive
  EXPECT_EQ(ws_requests(), 1u);
  step(5s);  // 105 s: dropped; the reconnect follows the 1 s back-off
  ASSERT_TRUE(wait_state(DesktopState::Offline));
  step(1s);
  ASSERT_TRUE(tarsel_.server().wait_for_ws(2, 5s)) << "no reconnect after silence";
}

TEST_F(LiveTest, WallClockJumpReconnects) {
  start();
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
  // The jump must fall between two ticks of the event loop: a sleep seen
  // earlier may be a catch-up request's time-out, and the loop would then
  // take its first wall-clock reading after the jump.
  ASSERT_TRUE(wait_ticking());
  clock_.set_now(clock_.now() + 60s);  // resumed after a minute's suspend
  step(5s);
  ASSERT_TRUE(wait_state(DesktopState::Offline));
  step(1s);
  ASSERT_TRUE(tarsel_.server().wait_for_ws(2, 20s)) << "no reconnect after the suspend";
}

TEST_F(LiveTest, BackOffGrowsAndResetsAfterASuccessfulUpgrade) {
  tarsel_.server().fault("GET", "/ws", fake::Fault::with_status(503));
  start();
  // Attempt 1 fails at once; then waits of 1 s, 2 s, 4 s (jitter 0).
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(test::eventually([&] { return ws_requests() == n; }, 5s));
    ASSERT_TRUE(wait_state(DesktopState::Offline));
    ASSERT_TRUE(wait_sleeping());
    const auto base = std::chrono::milliseconds(1000 << (n - 1));
    clock_.advance(base - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ws_requests(), n) << "retried before " << base.count() << " ms";
    clock_.advance(1ms);
  }
  ASSERT_TRUE(test::eventually([&] { return ws_requests() == 4; }, 5s));
  tarsel_.server().clear_faults();
  ASSERT_TRUE(wait_state(DesktopState::Offline));
  ASSERT_TRUE(wait_sleeping());
  clock_.advance(8s);
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  auto ws = tarsel_.server().wait_for_ws(1);
  ASSERT_TRUE(ws);
  const auto before = ws_requests();
  ws->drop();
  ASSERT_TRUE(wait_state(DesktopState::Offline));
  ASSERT_TRUE(wait_sleeping());
  clock_.advance(1s);  // back to the bottom band
  ASSERT_TRUE(test::eventually([&] { return ws_requests() == before + 1; }, 5s));
}

// The server ends the WebSocket right after accepting it, with a clean close
// or with a reset, a few times over. Each end is noticed at once: the liveness
// limit (on the test's clock, which stands still) never comes into play. The
// task sleeps on real timers here, so that its first tick, due at once, races
// the end of the stream as it does in the program; the back-off waits are real
// too (1 s after a connection that got through its catch-up).
TEST_F(LiveTest, ConnectionEndedRightAfterTheUpgradeIsNoticedAtOnce) {
  using After = fake::Fault::AfterUpgrade;
  const After ends[] = {After::Close, After::Reset, After::Close, After::Reset};
  for (std::size_t i = 0; i < std::size(ends); ++i)
    tarsel_.server().fault("GET", "/ws", fake::Fault::only_call(i + 1, fake::Fault::ended_after_upgrade(ends[i])));
  real_sleeps_ = true;
  start();
  for (std::size_t n = 1; n <= std::size(ends); ++n) {
    ASSERT_TRUE(test::eventually([&] { return times_in(DesktopState::Offline) == n; }, 20s))
        << "connection " << n << " still counts as up";
  }
  ASSERT_TRUE(test::eventually([&] { return ws_requests() == std::size(ends) + 1; }, 20s));
  ASSERT_TRUE(wait_state(DesktopState::Connected));
}

// An upgrade that succeeds but whose catch-up fails (a failing status, then
// a page that is no page) has not proved the connection: the back-off grows
// as after any other failure instead of restarting at 1 s every time.
TEST_F(LiveTest, FailingCatchUpKeepsTheBackOffGrowing) {
  auto only = [](std::size_t from, std::size_t times, fake::Fault f) {
    f.from_call = from;
    f.times = times;
    return f;
  };
  tarsel_.server().fault("GET", "/api/v1/notify/events", only(1, 2, fake::Fault::with_status(503)));
  tarsel_.server().fault("GET", "/api/v1/notify/events", only(3, 2, fake::Fault::with_status(200, "{\"items\":")));
  start();
  for (std::size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(test::eventually([&] { return times_in(DesktopState::Offline) == n; }, 10s));
    EXPECT_EQ(ws_requests(), n);
    ASSERT_TRUE(wait_sleeping());
    const auto base = std::chrono::milliseconds(1000 << (n - 1));
    clock_.advance(base - 1ms);
    ASSERT_TRUE(sleeper_.settled());
    EXPECT_EQ(ws_requests(), n) << "retried before " << base.count() << " ms";
    clock_.advance(1ms);
  }
  // The fifth catch-up succeeds: the connection stands.
  ASSERT_TRUE(test::eventually([&] { return ws_requests() == 5; }, 10s));
  ASSERT_TRUE(wait_state(DesktopState::Connected));
}

TEST_F(LiveTest, StopDuringBackOffWritesTheCursorAndGoesIdle) {
  tarsel_.server().fault("GET", "/ws", fake::Fault::with_status(503));
  start();
  ASSERT_TRUE(wait_state(DesktopState::Offline));
  ASSERT_TRUE(wait_sleeping());
  handle_.stop->stop();
  ASSERT_TRUE(wait_state(DesktopState::Idle));
  EXPECT_EQ(core::read_file(bg_->cursor_path).value(), R"({"cursor":0,"user":"u-1"})");
  clock_.advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ws_requests(), 1u);
}

TEST_F(LiveTest, StopEndsAHungUpgrade) {
  tarsel_.server().fault("GET", "/ws", fake::Fault::delayed(30s));
  start();
  ASSERT_TRUE(tarsel_.server().wait_for_request("GET", "/ws"));
  handle_.stop->stop();
  ASSERT_TRUE(wait_state(DesktopState::Idle, 3s));
}

// Once upgraded, the connection ends with a closing frame wherever the stop
// finds the task: inside a first fetch, a catch-up page or a tick's badge
// refresh, not only between ticks.
TEST_F(LiveTest, StopInsideARequestStillSendsTheClosingFrame) {
  hang_badges_ = true;
  struct Case {
    const char* during;
    const char* held;  // the request the server holds back; none: the tick's badge refresh
  };
  const Case cases[] = {
      {"first fetch", "/api/v1/notify/settings"},
      {"catch-up", "/api/v1/notify/events"},
      {"tick", nullptr},
  };
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.during);
    tarsel_.server().clear_faults();
    tarsel_.server().clear_journal();
    if (c.held) tarsel_.server().fault("GET", c.held, fake::Fault::delayed(30s));
    start();
    auto ws = tarsel_.server().wait_for_ws(++sessions);
    ASSERT_TRUE(ws);
    if (c.held) {
      ASSERT_TRUE(tarsel_.server().wait_for_request("GET", c.held));
    } else {
      ASSERT_TRUE(wait_ticking());
      clock_.advance(5s);  // the first tick past the refresh's delay
      ASSERT_TRUE(test::eventually([&] { return badge_refreshes_.load() >= 1; }, 10s));
    }
    handle_.stop->stop();
    ASSERT_TRUE(test::eventually([&] { return ws->client_closed(); }, 10s));
    ASSERT_TRUE(wait_state(DesktopState::Idle));
  }
}

TEST_F(LiveTest, UnauthorizedUpgradeSignsOutOnceAndAsksThePageToRelink) {
  ASSERT_TRUE(tokens_->set_token(server(), "tok-revoked-0000000000"));
  start("tok-revoked-0000000000");
  ASSERT_TRUE(wait_state(DesktopState::SignedOut));
  ASSERT_TRUE(test::eventually([&] { return !evals().empty(); }, 5s));
  EXPECT_FALSE(tokens_->get_token(server()));
  EXPECT_FALSE(state_->session.get());
  EXPECT_EQ(notices(), std::vector<std::string>{"session|Your session expired"});
  EXPECT_EQ(evals(), std::vector<std::string>{"window.__zelvaneRelinkDesktop && window.__zelvaneRelinkDesktop()"});
  EXPECT_EQ(sync_stops_, 1);
  EXPECT_EQ(ws_requests(), 1u);

  // A second rejection before any connection shows nothing new.
  start("tok-revoked-0000000000");
  ASSERT_TRUE(test::eventually([&] { return evals().size() == 2; }, 5s));
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(LiveTest, LateUnauthorizedLeavesTheNewSessionAlone) {
  tarsel_.server().fault("GET", "/ws", fake::Fault::delayed(300ms));
  ASSERT_TRUE(tokens_->set_token(server(), "tok-revoked-0000000000"));
  start("tok-revoked-0000000000");
  ASSERT_TRUE(tarsel_.server().wait_for_request("GET", "/ws"));
  // Another session took over (without the old one noticing its stop).
  auto other = std::make_shared<shell::SessionHandle>(
      shell::SessionHandle{std::make_shared<StopCell>(99), std::make_shared<BgShared>()});
  state_->session.set(other);
  state_->conn_state.set(DesktopState::Connected);
  ASSERT_TRUE(test::eventually([&] { return !tarsel_.server().requests("GET", "/ws").empty(); }, 5s));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(state_->session.get(), other);
  EXPECT_TRUE(tokens_->get_token(server()));
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(evals().empty());
  EXPECT_EQ(state_->conn_state.get(), DesktopState::Connected);
}

TEST_F(LiveTest, AReplacedSessionsEndSavesItsCursorAndLeavesTheNewSessionsState) {
  start();
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  const shell::SessionHandle old = handle_;
  start();  // takes the slot while the old task still runs, as a relink does
  ASSERT_TRUE(test::eventually([&] { return ws_requests() == 2; }, 10s));
  ASSERT_TRUE(wait_ticking());
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  const std::size_t reports = [&] {
    std::lock_guard lock(mu_);
    return states_.size();
  }();
  const auto saved = core::read_file(old.bg->cursor_path);
  ASSERT_TRUE(saved);
  std::filesystem::remove(old.bg->cursor_path);

  old.stop->stop();
  // The task holds the record until it has ended.
  ASSERT_TRUE(test::eventually([&] { return old.bg.use_count() == 1; }, 10s));
  EXPECT_EQ(state_->conn_state.get(), DesktopState::Connected);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(states_.size(), reports) << "the ended task still reported a state";
  }
  EXPECT_EQ(core::read_file(old.bg->cursor_path), saved);
}

TEST_F(LiveTest, MessageOverFourMebibytesReconnects) {
  start();
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  auto ws = tarsel_.server().wait_for_ws(1);
  ASSERT_TRUE(ws);
  ws->send_text(std::string(4 * 1024 * 1024 + 1, 'x'));
  ASSERT_TRUE(wait_state(DesktopState::Offline));
  ASSERT_TRUE(wait_sleeping());
  clock_.advance(2s);
  ASSERT_TRUE(tarsel_.server().wait_for_ws(2, 5s));
  // Exactly 4 MiB is accepted.
  auto ws2 = tarsel_.server().wait_for_ws(2);
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ws2->send_text(std::string(4 * 1024 * 1024, 'y'));
  tarsel_.push_event("mark", nullptr);
  ASSERT_TRUE(wait_dispatched(1));
  EXPECT_EQ(tarsel_.server().ws_peers().size(), 2u);
}

TEST_F(LiveTest, FirstFetchesFillPreferencesDirectoryAndDoNotDisturb) {
  tarsel_.set_body("/api/v1/notify/settings", R"({"modules":{"chat":[false]},"sound":false})");
  tarsel_.set_body("/api/v1/chat/presence", R"({"items":[{"status":"dnd"}]})");
  tarsel_.set_body("/api/v1/chat/conversations",
                   R"({"items":[{"id":"c1","kind":"dm","name":"Ada"},{"id":"c2","notifyAll":null}]})");
  start();
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  bg_->with_state([](BgState& s) {
    EXPECT_FALSE(s.server_prefs.sound);
    EXPECT_FALSE(s.server_prefs.modules.at("chat").system);
    EXPECT_TRUE(s.server_prefs.modules.at("chat").sound);
    EXPECT_TRUE(s.dnd);
    EXPECT_EQ(s.conversations.size(), 2u);
    EXPECT_EQ(s.conversations.at("c1").kind, "dm");
    EXPECT_TRUE(s.conv_fetched_at.has_value());
  });
  const auto presence = tarsel_.server().wait_for_request("GET", "/api/v1/chat/presence");
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->query, "users=u-1");
}

// Chat from conversations the directory does not know marks it stale on
// every message. Marked fetches keep a few seconds apart: a flood costs no
// list request per message, and a request put off is served by the next
// tick, or by the next event once the gap has passed.
TEST_F(LiveTest, AChatFloodFromUnknownConversationsDoesNotRefetchTheDirectoryPerMessage) {
  tarsel_.set_body("/api/v1/chat/conversations", R"({"items":[{"id":"c1","kind":"dm","name":"Ada"}]})");
  real_dispatch_ = true;
  start();
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(wait_ticking());
  const auto lists = [&] { return tarsel_.server().requests("GET", "/api/v1/chat/conversations").size(); };
  ASSERT_EQ(lists(), 1u);  // the fetch on connect

  for (int i = 0; i < 300; ++i) {
    tarsel_.push_event("chat.message", {{"id", "m-" + std::to_string(i)},
                                        {"conversationId", "c-unknown-" + std::to_string(i % 7)},
                                        {"seq", i + 1},
                                        {"sender", {{"id", "u-2"}, {"name", "Grace"}}},
                                        {"body", "spam"}});
  }
  ASSERT_TRUE(wait_dispatched(300));
  ASSERT_TRUE(wait_ticking());
  EXPECT_EQ(lists(), 1u);  // all inside the gap after the connect fetch: put off
  EXPECT_FALSE(bg_->with_state([](BgState& s) { return s.conv_fetched_at.has_value(); }));

  step(5s);  // the next tick serves what was put off, once
  ASSERT_TRUE(test::eventually([&] { return lists() == 2u; }, 10s));
  ASSERT_TRUE(wait_ticking());
  EXPECT_TRUE(bg_->with_state([](BgState& s) { return s.conv_fetched_at.has_value(); }));

  // A rename once the gap has passed is fetched at once, without a tick.
  clock_.advance(3s);
  ASSERT_TRUE(sleeper_.settled());
  tarsel_.push_event("user.renamed", nullptr);
  ASSERT_TRUE(test::eventually([&] { return lists() == 3u; }, 10s));
  ASSERT_TRUE(wait_sleeping());
  EXPECT_EQ(lists(), 3u);
}

}  // namespace
}  // namespace zelvane::live::testing
