#include "control/input_worker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace zelvane::control {
namespace {

// Records what the worker asks of the facility, as one line per call.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  int opened = 0;
  std::function<void(std::size_t)> after_char;
  std::function<void()> after_click;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

class FakeFacility final : public InputFacility {
 public:
  explicit FakeFacility(Journal& j) : j_(j) {}
  void move_pointer(std::int32_t x, std::int32_t y) override { j_.add("move " + std::to_string(x) + "," + std::to_string(y)); }
  void button(unsigned b, bool press) override { j_.add((press ? "press " : "release ") + std::to_string(b)); }
  void click(unsigned b) override {
    j_.add("click " + std::to_string(b));
    if (j_.after_click) j_.after_click();
  }
  core::Status key(std::uint8_t code, bool press) override {
    j_.add((press ? "key-down " : "key-up ") + std::to_string(code));
    return {};
  }
  // One journal line for the characters typed before go_on said no; the
  // hook runs after each character.
  void type_text(std::string_view s, const std::function<bool()>& go_on) override {
    std::string typed;
    for (char c : s) {
      if (!go_on()) break;
      typed.push_back(c);
      if (j_.after_char) j_.after_char(typed.size());
    }
    j_.add("type " + typed);
  }
  void close() override { j_.add("close"); }

 private:
  Journal& j_;
};

FacilityOpener opener_for(Journal& j) {
  return [&j]() -> core::Result<std::unique_ptr<InputFacility>> {
    ++j.opened;
    j.add("open");
    return std::unique_ptr<InputFacility>(std::make_unique<FakeFacility>(j));
  };
}

const MonitorRect kScreen{1, 0, 0, 1920, 1080, true};

InputCmd in(Ev ev, std::uint64_t session = 1, MonitorRect m = kScreen) { return InputCmd{std::move(ev), m, session}; }

TEST(MonitorPixel, MapsZeroToFirstAndOneToLastPixel) {
  const MonitorRect left{1, -1920, 0, 1920, 1080, false};
  const MonitorRect empty{1, 100, 50, 0, 0, false};
  const double nan = std::nan("");
  struct Case {
    MonitorRect m;
    double x, y;
    std::pair<std::int32_t, std::int32_t> px;
  } cases[] = {
      {kScreen, 0.5, 0, {960, 0}},   // 959.5 rounds up
      {kScreen, 1, 1, {1919, 1079}},
      {left, 1, 0, {-1, 0}},
      {left, 0.5, 0, {-961, 0}},     // -960.5 rounds away from zero
      {empty, 0.7, 0.7, {100, 50}},
      {kScreen, nan, 2, {0, 1079}},  // not finite -> 0, beyond 1 -> 1
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_pixel(c.m, c.x, c.y), c.px) << c.m.x << " " << c.x;
}

TEST(InputWorker, ButtonsKeysAndWheelFollowTheTable) {
  Journal j;
  InputWorker w(opener_for(j), nullptr);
  w.handle(in(Down{0, 0, 0}));
  w.handle(in(Down{0, 0, 0}));  // already held: moves only
  w.handle(in(Up{1, 1, 2}));    // not held: moves only
  w.handle(in(Up{1, 1, 0}));
  w.handle(in(Wheel{0, 0, 3, -2}));
  w.handle(in(Down{0, 0, 1}));
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "move 0,0", "press 1", "move 0,0", "move 1919,1079",
                                                "move 1919,1079", "release 1", "move 0,0", "click 4", "click 4",
                                                "click 7", "click 7", "click 7", "move 0,0", "press 2"}));
  w.handle(in(KeyDown{"KeyA"}));
  w.handle(in(KeyDown{"KeyA"}));
  w.handle(in(KeyUp{"KeyA"}));
  w.handle(in(KeyDown{"ShiftLeft"}));
  w.handle(in(Text{"hi"}));
  EXPECT_EQ(j.take(), (std::vector<std::string>{"key-down 38", "key-down 38", "key-up 38", "key-down 50", "type hi"}));
  // The release lets go of what is still held (ShiftLeft, the middle
  // button), not of KeyA, and closes the connection.
  w.handle(ReleaseCmd{1, true, {}});
  EXPECT_EQ(j.take(), (std::vector<std::string>{"key-up 50", "release 2", "close"}));
}

TEST(InputWorker, InputOfAnEndedSessionIsDroppedAndTheNextSessionOpensAfresh) {
  Journal j;
  InputWorker w(opener_for(j), nullptr);
  w.handle(in(KeyDown{"KeyB"}, 1));
  w.handle(ReleaseCmd{1, true, {}});
  // Queued behind the release: still tagged with the ended session.
  w.handle(in(KeyDown{"KeyC"}, 1));
  w.handle(in(Move{0, 0}, 1));
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "key-down 56", "key-up 56", "close"}));
  w.handle(in(Move{0, 0}, 2));
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "move 0,0"}));
  EXPECT_EQ(j.opened, 2);
}

TEST(InputWorker, ClosedGateDropsInputButAPauseKeepsTheSession) {
  Journal j;
  auto gate = std::make_shared<std::atomic<int>>(0);
  InputWorker w(opener_for(j), gate);
  w.handle(in(KeyDown{"Enter"}, 4));
  gate->store(1);
  bool done = false;
  w.handle(ReleaseCmd{4, false, [&] { done = true; }});
  w.handle(in(KeyDown{"Enter"}, 4));
  EXPECT_TRUE(done);
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "key-down 36", "key-up 36", "close"}));
  gate->store(0);
  w.handle(in(Move{0, 0}, 4));  // the same session goes on after the dialog
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "move 0,0"}));
}

TEST(InputWorker, OpenFailureIsLoggedOnceAndRetried) {
  test::LogCapture capture;
  int attempts = 0;
  InputWorker w([&]() -> core::Result<std::unique_ptr<InputFacility>> {
    ++attempts;
    return core::fail("no display");
  }, nullptr);
  for (int i = 0; i < 3; ++i) w.handle(in(Move{0, 0}));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"girdi enjeksiyonu başlatılamadı: no display"}));
}

// A facility that blocks the worker until the test lets it go, so the queue fills.
TEST(InputChannel, FullQueueDropsInputButNeverARelease) {
  Journal j;
  std::promise<void> opened;
  std::promise<void> go;
  auto go_future = go.get_future().share();
  bool first = true;
  InputChannel channel([&]() -> core::Result<std::unique_ptr<InputFacility>> {
    if (first) {
      first = false;
      opened.set_value();
      go_future.wait();
    }
    j.add("open");
    return std::unique_ptr<InputFacility>(std::make_unique<FakeFacility>(j));
  });
  channel.send(in(KeyDown{"KeyA"}, 1));  // the worker takes it and blocks in open
  opened.get_future().wait();
  for (std::size_t i = 0; i < kInputQueueLimit; ++i) channel.send(in(Move{0, 0}, 1));
  channel.send(in(KeyDown{"KeyZ"}, 1));  // over the bound: dropped
  std::promise<void> released;
  // A pause (not an end): the session's queued input stays valid.
  channel.send(ReleaseCmd{1, false, [&] { released.set_value(); }});
  go.set_value();
  released.get_future().wait();
  const auto lines = j.take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "key-down 38");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "move 0,0"), std::ptrdiff_t(kInputQueueLimit));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "key-down 52"), 0);
  EXPECT_EQ(lines[lines.size() - 2], "key-up 38");
  EXPECT_EQ(lines.back(), "close");
}

// Ending a session stops its input where the worker stands: the rest of a
// text being typed and everything queued behind it is dropped, and the final
// Release still lets go of what the session held.
TEST(InputChannel, AnEndedSessionStopsTypingAtOnceAndItsQueueIsVoided) {
  Journal j;
  InputChannel* channel_ptr = nullptr;
  std::promise<void> released;
  j.after_char = [&](std::size_t typed) {
    // The end arrives while the third character is being typed.
    if (typed == 3) channel_ptr->send(ReleaseCmd{1, true, [&] { released.set_value(); }});
  };
  InputChannel channel(opener_for(j));
  channel_ptr = &channel;
  channel.send(in(KeyDown{"ShiftLeft"}, 1));
  channel.send(in(Text{"abcdefgh"}, 1));
  for (int i = 0; i < 20; ++i) channel.send(in(Text{"more"}, 1));
  channel.send(in(Wheel{0, 0, 0, 5}, 1));
  released.get_future().wait();
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "key-down 50", "type abc", "key-up 50", "close"}));
  // The next session types as usual.
  std::promise<void> drained;
  channel.send(in(Text{"ok"}, 2));
  channel.send(ReleaseCmd{2, false, [&] { drained.set_value(); }});
  drained.get_future().wait();
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "type ok", "close"}));
}

// Wheel steps are checked one by one as well.
TEST(InputWorker, WheelStepsStopOnceTheSessionIsMarkedEnded) {
  Journal j;
  auto ended = std::make_shared<std::atomic<std::uint64_t>>(0);
  j.after_click = [&] { ended->store(3); };
  InputWorker w(opener_for(j), nullptr, ended);
  w.handle(in(Wheel{0, 0, 4, 50}, 3));
  w.handle(in(KeyDown{"KeyA"}, 3));
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "move 0,0", "click 5"}));
}

TEST(InputChannel, CloseGateWaitsUntilHeldKeysAreReleased) {
  Journal j;
  InputChannel channel(opener_for(j));
  channel.send(in(KeyDown{"Enter"}, 7));
  ASSERT_TRUE(test::eventually([&] {  // the worker has pressed it
    std::lock_guard lock(j.mu);
    return j.lines.size() == 2;
  }));
  channel.close_gate(7, std::chrono::seconds(30));
  EXPECT_TRUE(channel.gate_closed());
  // By now the worker has let go of Enter, before any dialog could show.
  EXPECT_EQ(j.take(), (std::vector<std::string>{"open", "key-down 36", "key-up 36", "close"}));
  channel.open_gate();
  EXPECT_FALSE(channel.gate_closed());
}

}  // namespace
}  // namespace zelvane::control
