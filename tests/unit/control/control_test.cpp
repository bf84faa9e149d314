/*
 * Checks how Control answers remote input, ends sessions and holds input back, plus two helpers
 * that clean display texts and judge the display environment. The fixture runs a Control on a fake
 * clock with a facility that only counts calls. A test begins a session with grant, passes JSON
 * events through send and gets the answer at once, while the pointer moves happen later on the
 * worker. The counter is therefore compared only after drain. The watchdog tests add an io_context
 * that must be polled after each step of the clock.
 */
#include "control/control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>

#include "control/control_subsystem.hpp"
#include "control/watchdog.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_sleeper.hpp"

namespace zelvane::control {
namespace {

using namespace std::chrono_literals;
using core::json::Value;

// A facility that only counts what reaches the desktop.
struct Counter {
  // Atomic because the worker increments it while the test thread reads it.
  std::atomic<int> moves{0};
  std::atomic<int> closes{0};
};
class CountingFacility final : public InputFacility {
 public:
  explicit CountingFacility(Counter& c) : c_(c) {}
  void move_pointer(std::int32_t, std::int32_t) override { ++c_.moves; }
  void button(unsigned, bool) override {}
  void click(unsigned) override {}
  core::Status key(std::uint8_t, bool) override { return {}; }
  void type_text(std::string_view, const std::function<bool()>&) override {}
  void close() override { ++c_.closes; }

 private:
  Counter& c_;
};

struct ControlTest : ::testing::Test {
  // The clock and the counter are declared before control, and members are destroyed in reverse
  // order. Both thus outlive the Control, whose worker may still call a facility that refers to
  // the counter.
  test::FakeClock clock;
  Counter counter;
  std::shared_ptr<Control> control = std::make_shared<Control>(core::Lang::En, clock, [this] {
    return core::Result<std::unique_ptr<InputFacility>>(std::make_unique<CountingFacility>(counter));
  });

  // Both time fields take the same clock reading, so a fresh session starts with no idle time. The
  // returned copy lets a test compare ids after the session has been replaced or taken.
  ControlSession grant(std::string controller = "p1", std::string window = "main") {
    const auto now = clock.steady_now();
    ControlSession s{std::move(controller), "Ayşe", std::move(window), now, now, MonitorRect{1, 0, 0, 100, 100, true},
                     control->next_session_id()};
    control->grant(s);
    return s;
  }
  InputAnswer send(const std::string& json, std::string controller = "p1", std::string window = "main") {
    // The parse result is dereferenced unchecked, so the text must be valid JSON. Just the answer
    // is kept; a test that needs the expired session has to call remote_input itself.
    return control->remote_input(window, controller, *core::json::parse(json)).answer;
  }
  // Waits until the worker has handled everything sent so far.
  void drain() {
    std::promise<void> p;
    // The callback runs when the worker reaches this command, behind all that was queued earlier.
    // The false marks a pause instead of an end, so draining does not void the session.
    control->input().send(ReleaseCmd{0, false, [&] { p.set_value(); }});
    p.get_future().wait();
  }
};

TEST_F(ControlTest, RemoteInputAnswers) {
  // An unknown event type is Unparseable even with no session, so that answer takes precedence
  // over Inactive.
  EXPECT_EQ(send(R"({"t":"q"})"), InputAnswer::Unparseable);
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Inactive);
  grant();
  EXPECT_EQ(send(R"({"t":"m","x":0.5})"), InputAnswer::Accepted);
  EXPECT_EQ(send(R"({"t":"m","x":2})"), InputAnswer::Invalid);
  // Controller names are compared with case: "P1" is not "p1".
  EXPECT_EQ(send(R"({"t":"m"})", "P1"), InputAnswer::Controller);
  // Only the window that began the session may send.
  EXPECT_EQ(send(R"({"t":"m"})", "p1", "w1"), InputAnswer::Inactive);
  drain();
  // Of all the events above just one was Accepted, so a single move may arrive.
  EXPECT_EQ(counter.moves, 1);
}

TEST_F(ControlTest, ExpiryTakesTheSessionOnlyForTheRightController) {
  grant();
  clock.advance(599s + 999ms);
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Accepted);  // 599.999 s is not yet idle
  // The accepted event at 599.999 s restarted the idle time, so these 600 s count from there and
  // reach the limit exactly.
  clock.advance(600s);
  // A wrong controller is told so even when the session is already idle for too long, and its
  // event must not end the session.
  EXPECT_EQ(send(R"({"t":"m"})", "other"), InputAnswer::Controller);
  EXPECT_TRUE(control->active_session());
  // The x of 7 breaks the value rules, yet the answer is Expired: expiry wins over Invalid.
  auto outcome = control->remote_input("main", "p1", *core::json::parse(R"({"t":"m","x":7})"));
  EXPECT_EQ(outcome.answer, InputAnswer::Expired);
  ASSERT_TRUE(outcome.expired);  // handed back for the full teardown
  EXPECT_EQ(outcome.expired->window, "main");
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Inactive);
}

TEST_F(ControlTest, AcceptedInputMovesLastInputAndRefusedDoesNot) {
  grant();
  clock.advance(500s);
  EXPECT_EQ(send(R"({"t":"m","x":9})"), InputAnswer::Invalid);
  // 500 s + 100 s is 600 s since the grant. Had the refused event counted as input, only 100 s
  // would have passed and the next answer would be Accepted.
  clock.advance(100s);
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Expired);
  grant();
  clock.advance(500s);
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Accepted);
  // Now 1000 s after the grant but only 500 s after the last accepted event, so the session lives
  // on.
  clock.advance(500s);
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Accepted);
}

TEST_F(ControlTest, NoInputReachesTheDesktopWhileConsentIsAsked) {
  grant();
  control->input().close_gate(1, 30s);
  // A closed gate does not change the answer; the event is accepted here and dropped further on by
  // the worker.
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Accepted);
  drain();
  EXPECT_EQ(counter.moves, 0);
  control->input().open_gate();
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Accepted);
  drain();
  // One move, not two: the event sent behind the closed gate was dropped, not kept for later.
  EXPECT_EQ(counter.moves, 1);
}

TEST_F(ControlTest, AGrantReplacesTheSessionAndIdsIncrease) {
  const auto first = grant("a");
  const auto second = grant("b");
  EXPECT_LT(first.id, second.id);
  EXPECT_EQ(control->active_session()->controller, "b");
  EXPECT_EQ(control->take_session()->id, second.id);
  EXPECT_FALSE(control->take_session());
}

// The idle time is looked at every 30 s. A session that reaches 600 s just after a check is found
// at the next one, hence the range up to 630 s.
TEST_F(ControlTest, WatchdogEndsAnIdleSessionBetween600And630Seconds) {
  test::FakeSleeper sleeper(clock);
  boost::asio::io_context io;
  const auto s = grant();
  std::optional<ControlSession> ended;
  spawn_idle_watchdog(io, control, sleeper, s.id, [&](ControlSession e) { ended = std::move(e); });
  // Lets the watchdog start and enter its first sleep before the clock moves.
  io.poll();
  for (int i = 0; i < 19; ++i) {
    clock.advance(30s);
    io.poll();
  }
  EXPECT_FALSE(ended);  // 570 s
  clock.advance(15s);
  EXPECT_EQ(send(R"({"t":"m"})"), InputAnswer::Accepted);  // input at 585 s
  for (int i = 0; i < 19; ++i) {
    clock.advance(30s);
    io.poll();
  }
  EXPECT_FALSE(ended);  // checks up to 1155 s: at most 570 s idle
  clock.advance(30s);
  io.poll();
  ASSERT_TRUE(ended);  // check at 1185 s: exactly 600 s idle counts
  EXPECT_EQ(ended->id, s.id);
  EXPECT_FALSE(control->active_session());
}

TEST_F(ControlTest, WatchdogOfAReplacedSessionLeavesTheNewOneAlone) {
  test::FakeSleeper sleeper(clock);
  boost::asio::io_context io;
  const auto old = grant();
  bool fired = false;
  spawn_idle_watchdog(io, control, sleeper, old.id, [&](ControlSession) { fired = true; });
  io.poll();
  // Replaces the session while its watchdog sleeps; on waking, that watchdog finds another id and
  // must stop.
  grant("b");
  clock.advance(30s);
  io.poll();
  EXPECT_EQ(sleeper.waiting(), 0u);  // ended quietly at its first check
  // Long enough for the new session to be idle past the limit, so a watchdog wrongly still running
  // would fire here.
  clock.advance(700s);
  io.poll();
  EXPECT_FALSE(fired);
  EXPECT_TRUE(control->active_session());
}

// The limit counts characters, not bytes, and is applied before trimming: 5 spaces and 130 x are
// cut to 120 characters, and dropping the spaces leaves 115. The literals are split after hex
// escapes because a following "b", "c" or "d" would be read as another hex digit.
TEST(Sanitize, DisplayTexts) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"  Ayşe Yılmaz \t", 120, "Ayşe Yılmaz"},
      {"a\x01" "b\x7f" "c\xC2\x85" "d", 120, "abcd"},  // C0, DEL and C1 controls dropped
      {"\x01\x02   \x03", 200, ""},
      {"\xE3\x80\x80name\xC2\xA0", 120, "name"},  // Unicode white space trimmed
      {std::string(5, ' ') + std::string(130, 'x'), 120, std::string(115, 'x')},
      {"ğğğğ", 2, "ğğ"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_display_text(c.in, c.limit), c.out) << c.in;
}

// A session type of "wayland" in any letter case is refused even with a display set. With no
// session type, a display is enough although a Wayland socket is named too, and having no display
// is refused.
TEST(DisplaySupport, WaylandIsRefused) {
  struct Case {
    const char* xdg;
    const char* wayland;
    const char* display;
    bool supported;
  } cases[] = {
      {"wayland", nullptr, ":0", false}, {"WayLand", nullptr, ":0", false}, {"x11", nullptr, ":0", true},
      {nullptr, "", nullptr, false},     {nullptr, "wayland-0", ":0", true}, {nullptr, nullptr, ":0", true},
      {"\xFF", nullptr, ":0", true},
  };
  for (const auto& c : cases) {
    const auto s = session_support(c.xdg, c.wayland, c.display);
    EXPECT_EQ(s.supported, c.supported) << (c.xdg ? c.xdg : "-") << " " << (c.wayland ? c.wayland : "-");
    // A reason is present exactly when support is refused.
    EXPECT_EQ(s.reason.has_value(), !c.supported);
  }
}

}  // namespace
}  // namespace zelvane::control
