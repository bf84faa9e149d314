#include "core/time.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace {

using namespace std::chrono;
using zelvane::core::format_rfc3339_utc;
using zelvane::core::parse_rfc3339;
using zelvane::core::SysTime;

SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return SysTime{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns}};
}

TEST(Rfc3339, ParsesValidStamps) {
  struct Row {
    const char* text;
    SysTime expected;
  };
  const Row rows[] = {
      {"2026-03-04T09:15:02Z", at(2026, 3, 4, 9, 15, 2)},
      {"2026-03-04t09:15:02z", at(2026, 3, 4, 9, 15, 2)},
      {"2026-03-04T09:15:02.5Z", at(2026, 3, 4, 9, 15, 2, 500'000'000)},
      {"2026-03-04T09:15:02.000000001Z", at(2026, 3, 4, 9, 15, 2, 1)},
      {"2026-03-04T09:15:02.123456789Z", at(2026, 3, 4, 9, 15, 2, 123'456'789)},
      {"2026-03-04T10:45:02+01:30", at(2026, 3, 4, 9, 15, 2)},
      {"2026-03-03T23:15:02.25-10:00", at(2026, 3, 4, 9, 15, 2, 250'000'000)},
      {"2026-03-04T09:15:02-00:00", at(2026, 3, 4, 9, 15, 2)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2000-02-29T23:59:59Z", at(2000, 2, 29, 23, 59, 59)},
      {"1970-01-01T00:00:00Z", SysTime{}},
      {"1969-12-31T23:59:59.9Z", SysTime{} - milliseconds{100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto t = parse_rfc3339(row.text);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(*t, row.expected);
  }
}

TEST(Rfc3339, RefusesInvalidStamps) {
  for (const char* text : {
           "", "2026-03-04", "2026-03-04T09:15:02", "2026-03-04 09:15:02Z", "2026-03-04T09:15Z",
           "2026-3-04T09:15:02Z", "2026-03-04T09:15:02.Z", "2026-03-04T09:15:02.1234567891Z",
           "2026-13-04T09:15:02Z", "2026-00-04T09:15:02Z", "2026-04-31T09:15:02Z", "2025-02-29T09:15:02Z",
           "1900-02-29T00:00:00Z", "2026-03-04T24:00:00Z", "2026-03-04T09:60:02Z", "2026-12-31T23:59:60Z",
           "2026-03-04T09:15:02+1:00", "2026-03-04T09:15:02+01", "2026-03-04T09:15:02+24:00",
           "2026-03-04T09:15:02+01:60", "2026-03-04T09:15:02Z ", " 2026-03-04T09:15:02Z",
           "2026-03-04T09:15:02ZZ", "+026-03-04T09:15:02Z", "2026-03-04T09:15:02,5Z",
           "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

TEST(Rfc3339, FormatsAndReadsBack) {
  for (const SysTime t : {at(2026, 3, 4, 9, 15, 2), at(2026, 3, 4, 9, 15, 2, 500'000'000),
                          at(1999, 12, 31, 23, 59, 59, 123'456'789), at(2026, 1, 1, 0, 0, 0, 10)}) {
    const std::string text = format_rfc3339_utc(t);
    SCOPED_TRACE(text);
    const auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(format_rfc3339_utc(at(2026, 3, 4, 9, 15, 2, 500'000'000)), "2026-03-04T09:15:02.5Z");
  EXPECT_EQ(format_rfc3339_utc(at(2026, 1, 1, 0, 0, 0, 10)), "2026-01-01T00:00:00.00000001Z");
}

TEST(FakeClock, MovesOnlyWhenTold) {
  zelvane::test::FakeClock clock(at(2026, 1, 1, 0, 0, 0));
  const auto steady = clock.steady_now();
  int notified = 0;
  const auto id = clock.add_listener([&] { ++notified; });
  EXPECT_EQ(clock.now(), at(2026, 1, 1, 0, 0, 0));
  clock.advance(minutes{30});
  EXPECT_EQ(clock.now(), at(2026, 1, 1, 0, 30, 0));
  EXPECT_EQ(clock.steady_now() - steady, minutes{30});
  // A wall-clock jump leaves the steady clock alone.
  clock.set_now(at(2020, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.now(), at(2020, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.steady_now() - steady, minutes{30});
  EXPECT_EQ(notified, 2);
  clock.remove_listener(id);
  clock.advance(seconds{1});
  EXPECT_EQ(notified, 2);
}

}  // namespace
