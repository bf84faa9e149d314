/*
 * Checks the decisions behind notifications: turning a clock time into minutes, telling whether an
 * instant lies in a quiet window, and combining the preferences into a show and a sound answer.
 * Nearly all cases sit in tables whose rows print their own inputs on failure, so a new rule is
 * mostly a new row. Instants are written as RFC 3339 text, go through at() and are passed in, so
 * results do not depend on the current time. The unknown-zone test changes the process's TZ
 * variable, a state shared with the other tests in the same binary.
 */
#include "live/rules.hpp"

#include <gtest/gtest.h>

#include "core/time.hpp"

namespace zelvane::live {
namespace {

// The text must parse, because the result is dereferenced directly.
core::SysTime at(const char* text) { return *core::parse_rfc3339(text); }

TEST(ParseHhmm, Table) {
  struct Row {
    const char* text;
    std::optional<int> minutes;
  };
  // Minutes count from midnight: 7:05 gives 7 * 60 + 5 = 425 and 23:59 gives 1439. A plus sign,
  // single digits and minus zero are accepted. A leading space, seconds, a missing half or an hour
  // of 24 give nullopt, and so must the twenty-digit hours instead of overflowing.
  const Row rows[] = {{"7:05", 425},   {"+07:05", 425}, {"07:5", 425},  {"00:00", 0},   {"0:0", 0},   {"-0:00", 0},
                      {"23:59", 1439}, {"24:00", {}},   {"7:60", {}},   {" 7:05", {}},  {"0705", {}},
                      {"12:30:00", {}}, {"", {}},       {":5", {}},     {"7:", {}},     {"+-7:05", {}},
                      {"-1:00", {}},   {"99999999999999999999:00", {}}, {"99999999999999999999:1", {}}};
  for (const auto& r : rows) EXPECT_EQ(parse_hhmm(r.text), r.minutes) << r.text;
}

TEST(QuietHours, WindowsAcrossMidnightDaysAndZones) {
  struct Row {
    const char* from;
    const char* to;
    const char* tz;
    // Weekdays count from 0 for Sunday, so 5 is Friday. The listed day is the one on which the
    // window opens, not the day of the instant, and an empty list does not restrict the day.
    std::vector<std::int64_t> days;
    const char* now;
    bool quiet;
  };
  // 2026-01-02 is a Friday.
  const Row rows[] = {
      {"22:00", "07:00", "UTC", {5}, "2026-01-02T23:30:00Z", true},   // Friday evening
      {"22:00", "07:00", "UTC", {5}, "2026-01-03T06:59:59Z", true},   // Saturday morning: Friday's window
      {"22:00", "07:00", "UTC", {5}, "2026-01-03T07:00:00Z", false},  // window ended
      {"22:00", "07:00", "UTC", {5}, "2026-01-02T06:30:00Z", false},  // Thursday's window
      {"09:00", "17:00", "UTC", {}, "2026-01-02T16:59:00Z", true},
      {"09:00", "17:00", "UTC", {}, "2026-01-02T17:00:00Z", false},
      {"09:00", "17:00", "UTC", {}, "2026-01-02T09:00:00Z", true},
      {"09:00", "09:00", "UTC", {}, "2026-01-02T09:00:00Z", false},  // empty window
      {"24:00", "07:00", "UTC", {}, "2026-01-02T03:00:00Z", false},  // unparsable
      {"22:00", "07:00", "UTC", {0, 7, -1}, "2026-01-04T23:00:00Z", true},  // Sunday listed
      {"22:00", "07:00", "UTC", {7}, "2026-01-04T23:00:00Z", false},        // 7 never matches
      // 21:30 UTC is 22:30 in Berlin (winter), 00:30 the next day in Tokyo.
      {"22:00", "23:00", "Europe/Berlin", {}, "2026-01-02T21:30:00Z", true},
      {"22:00", "23:00", "Asia/Tokyo", {}, "2026-01-02T21:30:00Z", false},
      {"00:00", "01:00", "Asia/Tokyo", {6}, "2026-01-02T15:30:00Z", true},  // Saturday 00:30 in Tokyo
      // Summer time: 20:30 UTC is 22:30 in Berlin in July.
      {"22:00", "23:00", "Europe/Berlin", {}, "2026-07-02T20:30:00Z", true},
      // Crossing midnight in a zone: Tokyo Saturday 02:00 belongs to Friday's window.
      {"23:00", "06:00", "Asia/Tokyo", {5}, "2026-01-02T17:00:00Z", true},
  };
  for (const auto& r : rows) {
    Quiet q{true, r.from, r.to, r.tz, r.days};
    EXPECT_EQ(quiet_active(q, at(r.now)), r.quiet) << r.from << "-" << r.to << " " << r.tz << " " << r.now;
  }
  // Noon lies inside 00:00 to 23:59, so only the cleared first flag can make this false.
  Quiet off{false, "00:00", "23:59", "UTC", {}};
  EXPECT_FALSE(quiet_active(off, at("2026-01-02T12:00:00Z")));
}

TEST(QuietHours, UnknownZoneActsAsEmpty) {
  const char* old = getenv("TZ");
  // Pinning TZ to UTC gives the checks below the same result whatever the machine's own zone is.
  setenv("TZ", "UTC", 1);
  tzset();
  Quiet unknown{true, "22:00", "23:00", "Nowhere/Atlantis", {}};
  Quiet empty{true, "22:00", "23:00", "", {}};
  for (const char* t : {"2026-01-02T22:30:00Z", "2026-01-02T21:30:00Z"}) {
    EXPECT_EQ(quiet_active(unknown, at(t)), quiet_active(empty, at(t))) << t;
  }
  // Agreement alone would also hold if both answers were false, so one positive answer is pinned.
  EXPECT_TRUE(quiet_active(unknown, at("2026-01-02T22:30:00Z")));
  if (old) setenv("TZ", old, 1); else unsetenv("TZ");
  tzset();
}

TEST(NotificationAllowed, OneRowPerRule) {
  struct Row {
    const char* what;
    std::function<void(EffectContext&)> setup;
    Allowed expected;
  };
  // The expected pairs read show, then sound. Sound switches and quiet hours leave a notification
  // visible and only mute it.
  const Row rows[] = {
      {"defaults", [](EffectContext&) {}, {true, true}},
      {"master switch off", [](EffectContext& c) { c.desktop_prefs.enabled = false; }, {false, false}},
      {"desktop module off", [](EffectContext& c) { c.desktop_prefs.modules["chat"] = false; }, {false, false}},
      {"other desktop module off", [](EffectContext& c) { c.desktop_prefs.modules["mail"] = false; }, {true, true}},
      {"desktop module on", [](EffectContext& c) { c.desktop_prefs.modules["chat"] = true; }, {true, true}},
      {"do not disturb", [](EffectContext& c) { c.dnd = true; }, {false, false}},
      {"server module hidden", [](EffectContext& c) { c.server_prefs.modules["chat"] = {false, true}; }, {false, true}},
      {"server module silent", [](EffectContext& c) { c.server_prefs.modules["chat"] = {true, false}; }, {true, false}},
      {"server sound off", [](EffectContext& c) { c.server_prefs.sound = false; }, {true, false}},
      {"desktop sound off", [](EffectContext& c) { c.desktop_prefs.sound = false; }, {true, false}},
      {"quiet hours", [](EffectContext& c) { c.server_prefs.quiet = {true, "00:00", "23:59", "UTC", {}}; },
       {true, false}},
      {"dnd beats server", [](EffectContext& c) {
         c.dnd = true;
         c.server_prefs.modules["chat"] = {true, true};
       }, {false, false}},
  };
  for (const auto& r : rows) {
    // A fresh context keeps one row's change from reaching the next.
    EffectContext ctx;
    ctx.now = at("2026-01-02T12:00:00Z");
    r.setup(ctx);
    const Allowed a = notification_allowed(ctx, "chat", "chat");
    // The caller ignores sound when show is false; compare it only when shown.
    EXPECT_EQ(a.show, r.expected.show) << r.what;
    if (a.show) {
      EXPECT_EQ(a.sound, r.expected.sound) << r.what;
    }
  }
}

}  // namespace
}  // namespace zelvane::live
