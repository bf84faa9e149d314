#include "core/log_gate.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace zelvane::log {
namespace {

using namespace std::chrono_literals;

// Offers `n` records of the kind at the clock's time; gives how many passed.
int offer(RecordGate& gate, const test::FakeClock& clock, int n) {
  int passed = 0;
  for (int i = 0; i < n; ++i) passed += gate.admit(clock.steady_now()) ? 1 : 0;
  return passed;
}

TEST(RecordGate, BurstThenOneAMinuteWithTheCountAndTheBurstAgainAfterQuiet) {
  test::LogCapture logs(Level::Info);
  test::FakeClock clock;
  RecordGate gate(Level::Info, target::net, "PAC", {.burst = 3, .steady = 1, .period = 60s});

  EXPECT_EQ(offer(gate, clock, 1000), 3);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"PAC: çok sık; benzer kayıtlar bir süre yalnızca sayılacak"});
  logs.clear();
  clock.advance(30s);
  EXPECT_EQ(offer(gate, clock, 500), 0);
  clock.advance(30s);  // a new period while the flood lasts: one passes
  EXPECT_EQ(offer(gate, clock, 500), 1);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"PAC: son 60 saniyede 1497 benzer kayıt yazılmadı"});
  logs.clear();
  // Ten minutes of the flood: a count and one record a minute.
  for (int minute = 0; minute < 10; ++minute) {
    clock.advance(60s);
    EXPECT_EQ(offer(gate, clock, 2000), 1);
  }
  const auto counts = logs.messages();
  ASSERT_EQ(counts.size(), 10u);
  EXPECT_EQ(counts[0], "PAC: son 60 saniyede 499 benzer kayıt yazılmadı");
  for (std::size_t i = 1; i < counts.size(); ++i)
    EXPECT_EQ(counts[i], "PAC: son 60 saniyede 1999 benzer kayıt yazılmadı");
  logs.clear();
  // The last count waits for the next record of the kind; after a quiet
  // stretch the burst is allowed again.
  clock.advance(5min);
  EXPECT_EQ(offer(gate, clock, 3), 3);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"PAC: son 300 saniyede 1999 benzer kayıt yazılmadı"});
}

TEST(RecordGate, FlushWritesTheCountAtMostOnceAPeriodAndResetForgets) {
  test::LogCapture logs(Level::Info);
  test::FakeClock clock;
  RecordGate gate(Level::Warn, target::sync, "eşitlenemeyen yol", {.burst = 2, .steady = 1, .period = 60s});
  gate.flush(clock.steady_now());
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_EQ(offer(gate, clock, 10), 2);
  gate.flush(clock.steady_now());  // the end of a batch: its count at once
  clock.advance(1s);
  EXPECT_EQ(offer(gate, clock, 10), 0);
  gate.flush(clock.steady_now());  // a count went out less than a minute ago
  clock.advance(59s);
  gate.flush(clock.steady_now());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "eşitlenemeyen yol: çok sık; benzer kayıtlar bir süre yalnızca sayılacak");
  EXPECT_EQ(records[1].message, "eşitlenemeyen yol: son 0 saniyede 8 benzer kayıt yazılmadı");
  EXPECT_EQ(records[2].message, "eşitlenemeyen yol: son 59 saniyede 10 benzer kayıt yazılmadı");
  EXPECT_EQ(records[2].level, Level::Warn);
  EXPECT_EQ(records[2].target, "zelvane::sync");

  EXPECT_EQ(offer(gate, clock, 5), 1);  // a new period of the same flood
  reset_gates_for_tests();
  EXPECT_EQ(offer(gate, clock, 5), 2);
}

}  // namespace
}  // namespace zelvane::log
