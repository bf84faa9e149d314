// The paces of what acts buy and of what nobody asked for: the user's acts
// share one pace across kinds and fall back to the unasked pace of a kind
// once spent; each unasked kind has its own; the user hears of a refused
// download at most once per interval.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "windows/spend_ledger.hpp"

namespace zelvane::windows {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::chrono::milliseconds wait;  // before the asks
  int asks;
  int granted;
};

struct PaceCase {
  const char* name;
  std::function<bool(SpendLedger&)> ask;
  std::vector<Step> steps;
};

// Each case runs on a fresh ledger; a step waits, asks n times and counts.
const PaceCase kCases[] = {
    {"ActsGetEightAtOnceThenOnePerTwoSeconds",
     [](SpendLedger& l) { return l.take_act(); },
     {{0ms, 20, 8}, {1999ms, 5, 0}, {1ms, 5, 1}, {10s, 10, 5}, {1h, 10, 8}}},
    {"UnaskedDownloadsGetThreeThenOnePerTenSeconds",
     [](SpendLedger& l) { return l.spend(Spent::Download, false); },
     {{0ms, 10, 3}, {9999ms, 3, 0}, {1ms, 3, 1}, {60s, 10, 3}}},
    {"UnaskedPrintsHaveTheSamePace",
     [](SpendLedger& l) { return l.spend(Spent::Print, false); },
     {{0ms, 10, 3}, {10s, 3, 1}}},
    // Past the acts' pace the user's downloads take the unasked turns too.
    {"TheUsersDownloadsFallBackToTheUnaskedPaceOnceActsAreSpent",
     [](SpendLedger& l) { return l.spend(Spent::Download, true); },
     {{0ms, 20, 11}, {2s, 3, 1}, {8s, 10, 5}}},
    {"RefusedDownloadsAreToldAtMostOncePerTenSeconds",
     [](SpendLedger& l) { return l.tell_refused_download(); },
     {{0ms, 5, 1}, {9999ms, 5, 0}, {1ms, 5, 1}}},
};

class SpendPaces : public ::testing::TestWithParam<PaceCase> {};

TEST_P(SpendPaces, GrantWhatThePaceAllows) {
  test::FakeClock clock;
  SpendLedger ledger(clock);
  int step = 0;
  for (const auto& s : GetParam().steps) {
    clock.advance(s.wait);
    int granted = 0;
    for (int i = 0; i < s.asks; ++i) granted += GetParam().ask(ledger) ? 1 : 0;
    EXPECT_EQ(granted, s.granted) << "step " << step;
    ++step;
  }
}

INSTANTIATE_TEST_SUITE_P(Ledger, SpendPaces, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Hand-outs, windows and downloads that acts buy share the one pace: a page
// cannot get eight of each from eight acts.
TEST(SpendLedger, OnePaceForEveryKindActsBuyAndKindsApartWhenNobodyAsked) {
  test::FakeClock clock;
  SpendLedger ledger(clock);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ledger.take_act()) << i;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ledger.spend(Spent::Print, true)) << i;
  EXPECT_FALSE(ledger.take_act());
  // The user's download past the acts' pace takes an unasked download turn,
  // which leaves the unasked prints' own turns alone.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ledger.spend(Spent::Download, true)) << i;
  EXPECT_FALSE(ledger.spend(Spent::Download, false));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ledger.spend(Spent::Print, false)) << i;
  EXPECT_FALSE(ledger.spend(Spent::Print, true));
}

}  // namespace
}  // namespace zelvane::windows
