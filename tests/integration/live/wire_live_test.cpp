// The live subsystem end to end: a session started through the shell's
// start_session on a real State opens its background connection to the fake
// Tarsel, a pushed chat message reaches a notification-server stand-in on a
// private bus, the badge refresh lands in the unread count, and stopping the
// session ends the connection.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "live/live_subsystem.hpp"
#include "live/live_wiring.hpp"
#include "live/notifier_linux.hpp"
#include "live_fixture.hpp"
#include "shell/session.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane::live::testing {
namespace {

class WireLiveTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    LinuxNotifier::Options options;
    options.bus_address = daemon_.address();
    // The centre keeps time on the test's clock, which only the test moves.
    install_notify_center(*state_, LinuxNotifier::create(nullptr, options), &clock_);
    subsystems_.on_set_unread = [this](std::uint32_t n) { unread_ = n; };
    live_ = std::make_unique<LiveSubsystem>(*state_, *runtime_);
    subsystems_.connect(*state_, {.live = live_.get()});
  }
  void TearDown() override {
    shell::stop_session(*state_);
    set_default_bg_hooks({});
    LiveTest::TearDown();
  }

  test::NotifyDaemon daemon_;
  std::unique_ptr<LiveSubsystem> live_;
  std::atomic<std::int64_t> unread_{-1};
};

TEST_F(WireLiveTest, StartedSessionTurnsAChatMessageIntoADesktopNotificationAndStopsToIdle) {
  tarsel_.server().route("GET", "/api/v1/home/badges", [](const fake::Request&) {
    return fake::Response::json(200, R"({"chat":{"conversations":2},"calls_missed":1,"activity":0})");
  });
  shell::start_session(*state_, server(), kToken, "u-1");
  auto handle = state_->session.get();
  ASSERT_TRUE(handle && handle->bg && handle->stop);
  EXPECT_NE(handle->stop->value(), StopCell::kStopped);
  // The running session's access is what other subsystems see.
  auto snapshot = state_->live().tarsel_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->token, kToken);

  ASSERT_TRUE(wait_state(shell::DesktopState::Connected));
  auto ws = tarsel_.server().wait_for_ws(1);
  ASSERT_TRUE(ws);
  // A first run takes the feed as history: push only once its catch-up page
  // has been read, or the message may count as old. The first badge fetch
  // comes from the event loop, which starts after the catch-up.
  ASSERT_TRUE(tarsel_.server().wait_for_request("GET", "/api/v1/home/badges", 15s));

  tarsel_.push_event("chat.message", {{"id", "m-1"},
                                      {"conversationId", "c-1"},
                                      {"seq", 7},
                                      {"sender", {{"id", "u-2"}, {"name", "Grace"}}},
                                      {"body", "Lunch at noon?"}});
  ASSERT_TRUE(test::eventually([&] { return !daemon_.sent().empty(); }, 10s));
  const auto shown = daemon_.sent();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Grace");
  EXPECT_EQ(shown[0].body, "Lunch at noon?");
  // Dispatch kept the tag so a later read can withdraw it.
  EXPECT_EQ(handle->bg->with_state([](BgState& s) { return s.shown.size(); }), 1u);
  // The message asked for a badge refresh, which the next tick carries out.
  EXPECT_TRUE(test::eventually([&] { return tarsel_.server().requests("GET", "/api/v1/home/badges").size() >= 2; },
                               15s));
  EXPECT_TRUE(test::eventually([&] { return unread_.load() == 3; }, 15s)) << unread_.load();

  shell::stop_session(*state_);
  EXPECT_EQ(handle->stop->value(), StopCell::kStopped);
  EXPECT_FALSE(state_->live().tarsel_snapshot());
  ASSERT_TRUE(test::eventually([&] { return ws->client_closed(); }, 10s));
  EXPECT_EQ(state_->conn_state.get(), shell::DesktopState::Idle);
}

// A chat flood over the WebSocket: five notifications, then one summary at
// once; the rest of the flood waits for the summary interval and then shows
// as one summary with its final count, instead of one per message.
TEST_F(WireLiveTest, ChatFloodSendsOneSummaryPerIntervalWithTheFinalCount) {
  shell::start_session(*state_, server(), kToken, "u-1");
  ASSERT_TRUE(wait_state(shell::DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
  constexpr int kFlood = 120;
  for (int i = 0; i < kFlood; ++i) {
    tarsel_.push_event("chat.message", {{"id", "m-" + std::to_string(i)},
                                        {"conversationId", "c-1"},
                                        {"seq", i},
                                        {"sender", {{"id", "u-2"}, {"name", "Grace"}}},
                                        {"body", "flood"}});
  }
  auto center = get_notifier(*state_);
  ASSERT_TRUE(center);
  ASSERT_TRUE(test::eventually([&] { return center->suppressed() == kFlood - 5; }, 30s)) << center->suppressed();
  ASSERT_TRUE(test::eventually([&] { return daemon_.sent().size() == 6; }, 10s)) << daemon_.sent().size();
  const auto first = daemon_.sent();
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const auto& n) { return n.summary == "Grace"; }), 5);
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const auto& n) { return n.summary == "1 more notifications"; }),
            1);
  clock_.advance(NotifyCenter::kSummaryInterval);
  ASSERT_TRUE(test::eventually([&] { return daemon_.sent().size() == 7; }, 10s)) << daemon_.sent().size();
  EXPECT_EQ(daemon_.sent().back().summary, std::to_string(kFlood - 5) + " more notifications");
}

}  // namespace
}  // namespace zelvane::live::testing
