// The bound on extra windows that pages open: the cap on open windows, the
// pace of the ones nobody clicked for, and how refusals reach the log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "windows/window_budget.hpp"

namespace zelvane::windows {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> refusal_lines(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.level == log::Level::Warn && r.target == "zelvane::app") out.push_back(r.message);
  return out;
}

TEST(WindowBudget, UnaskedWindowsComeInAShortBurstThenOneASecond) {
  test::LogCapture log;
  test::FakeClock clock;
  WindowBudget budget(clock);
  // Each window let through is built at once and closed again: only the pace counts.
  auto open = [&](bool by_user) {
    const bool ok = budget.admit(0, by_user);
    if (ok) budget.settle();
    return ok;
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(open(false)) << i;
  EXPECT_FALSE(open(false));
  EXPECT_FALSE(open(false));
  clock.advance(999ms);
  EXPECT_FALSE(open(false));
  clock.advance(1ms);
  EXPECT_TRUE(open(false));
  EXPECT_FALSE(open(false));
  // A steady flood gets one a second, never more.
  int admitted = 0;
  for (int i = 0; i < 200; ++i) {
    clock.advance(100ms);
    admitted += open(false) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 20);
  // The user's clicks are not paced.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(open(true)) << i;
  // A quiet spell gives back the burst, no more.
  clock.advance(1h);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(open(false)) << i;
  EXPECT_FALSE(open(false));
}

TEST(WindowBudget, CapCountsOpenWindowsAndTheOnesOnTheirWayClickedOrNot) {
  test::LogCapture log;
  test::FakeClock clock;
  WindowBudget budget(clock);
  EXPECT_FALSE(budget.admit(16, true));
  EXPECT_FALSE(budget.admit(20, true));
  EXPECT_TRUE(budget.admit(14, true));
  EXPECT_TRUE(budget.admit(14, true));  // 14 open and one on its way
  EXPECT_FALSE(budget.admit(14, true));
  EXPECT_FALSE(budget.admit(14, false));
  budget.settle();  // the first is built: the shell counts it from now on
  EXPECT_FALSE(budget.admit(15, true));
  EXPECT_TRUE(budget.admit(14, true));
  // A refusal for the cap uses up no pace.
  budget.settle();
  budget.settle();
  EXPECT_FALSE(budget.admit(16, false));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.admit(0, false)) << i;
}

TEST(WindowBudget, RefusalsAreLoggedAtFirstThenAtMostOnceAMinuteWithTheirCount) {
  test::LogCapture log;
  test::FakeClock clock;
  WindowBudget budget(clock);
  const std::string one = "sınırı aşan 1 pencere isteği reddedildi";
  EXPECT_FALSE(budget.admit(16, false));
  EXPECT_EQ(refusal_lines(log), std::vector<std::string>{one});
  for (int i = 0; i < 599; ++i) {
    clock.advance(100ms);
    EXPECT_FALSE(budget.admit(16, false));
  }
  EXPECT_EQ(refusal_lines(log).size(), 1u);
  clock.advance(100ms);
  EXPECT_FALSE(budget.admit(16, false));
  EXPECT_EQ(refusal_lines(log), (std::vector<std::string>{one, "sınırı aşan 600 pencere isteği reddedildi"}));
  // Refusals a quiet spell left untold come with the next window let through.
  EXPECT_FALSE(budget.admit(16, false));
  EXPECT_FALSE(budget.admit(16, false));
  clock.advance(30s);
  EXPECT_TRUE(budget.admit(0, false));
  EXPECT_EQ(refusal_lines(log).size(), 2u);
  clock.advance(30s);
  EXPECT_TRUE(budget.admit(0, false));
  EXPECT_EQ(refusal_lines(log).back(), "sınırı aşan 2 pencere isteği reddedildi");
  EXPECT_EQ(refusal_lines(log).size(), 3u);
}

TEST(WindowBudget, LoadsNobodyClickedForShareThePaceOfUnaskedWindows) {
  test::LogCapture log;
  test::FakeClock clock;
  WindowBudget budget(clock);
  EXPECT_TRUE(budget.pace(false));
  EXPECT_TRUE(budget.pace(false));
  EXPECT_TRUE(budget.admit(0, false));
  budget.settle();
  EXPECT_TRUE(budget.pace(false));
  // The burst is used up by both kinds together.
  EXPECT_FALSE(budget.pace(false));
  EXPECT_FALSE(budget.admit(0, false));
  EXPECT_EQ(refusal_lines(log).size(), 1u);
  // The user's own load is never paced and uses up nothing.
  EXPECT_TRUE(budget.pace(true));
  clock.advance(1s);
  EXPECT_TRUE(budget.pace(false));
  EXPECT_FALSE(budget.admit(0, false));
}

TEST(WindowBudget, TheUserIsToldOfARefusedClickAtMostOnceInTenSeconds) {
  test::FakeClock clock;
  WindowBudget budget(clock);
  EXPECT_TRUE(budget.tell_user());
  EXPECT_FALSE(budget.tell_user());
  clock.advance(9s);
  EXPECT_FALSE(budget.tell_user());
  clock.advance(1s);
  EXPECT_TRUE(budget.tell_user());
}

}  // namespace
}  // namespace zelvane::windows
