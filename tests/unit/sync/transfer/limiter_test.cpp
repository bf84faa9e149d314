/*
 * Drives the limiter with a fake clock: reserve returns the wait as a value, so the tests compare
 * exact durations and never sleep.
 */
#include "sync/transfer/limiter.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace zelvane::sync {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, NoLimitNeverWaitsAndLeavesTheBucketFull) {
  test::FakeClock clock;
  RateLimiter limiter(clock);
  EXPECT_EQ(limiter.reserve(UINT64_MAX), 0ns);
  EXPECT_EQ(limiter.reserve(1 << 30), 0ns);
  // The unlimited reservations above took nothing from the bucket.
  limiter.set_kbps(100);
  EXPECT_EQ(limiter.reserve(102400), 0ns);
}

TEST(RateLimiter, DebtIsPaidAtTheRate) {
  test::FakeClock clock;
  RateLimiter limiter(clock);
  limiter.set_kbps(1);
  // 8388608 bytes at 1024 bytes per second take 8192 s; the full bucket covers the first second,
  // which leaves 8191 s.
  EXPECT_EQ(limiter.reserve(8388608), 8191s);

  RateLimiter two(clock);
  two.set_kbps(100);
  EXPECT_EQ(two.reserve(102400), 0ns);
  EXPECT_EQ(two.reserve(102400), 1s);  // queued behind the first
  EXPECT_EQ(two.reserve(51200), 1500ms);
  clock.advance(2500ms);  // debt paid off exactly
  EXPECT_EQ(two.reserve(0), 0ns);
}

TEST(RateLimiter, IdleCreditIsCappedAtOneSecond) {
  test::FakeClock clock;
  RateLimiter limiter(clock);
  limiter.set_kbps(10);
  EXPECT_EQ(limiter.reserve(10240), 0ns);
  clock.advance(24h);
  // A whole day of idling refills just 10240 bytes, so this call is free and the next one waits.
  EXPECT_EQ(limiter.reserve(10240), 0ns);
  EXPECT_EQ(limiter.reserve(10240), 1s);
}

TEST(RateLimiter, HugeDebtSaturates) {
  test::FakeClock clock;
  RateLimiter limiter(clock);
  limiter.set_kbps(1);
  // 2^64 bytes at 1024 per second is about 1.8e25 ns, more than a signed 64-bit count holds, so
  // the wait clamps instead of wrapping.
  EXPECT_EQ(limiter.reserve(UINT64_MAX), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace zelvane::sync
