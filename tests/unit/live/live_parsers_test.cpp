// Pure parts of the live connection: preferences, presence, directory, event
// pages, cursor rules, back-off and the proxy bypass list.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "live/background.hpp"
#include "live/bg_shared.hpp"
#include "live/connection_state.hpp"
#include "live/conversations.hpp"
#include "live/server_prefs.hpp"
#include "live/ws_client.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::live {
namespace {

using namespace std::chrono_literals;

// A bad member makes the whole text fail; it is not replaced by its default.
TEST(ServerPrefsReader, DefaultsArraysAndRejections) {
  auto empty = parse_server_prefs("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sound && empty->previews && empty->modules.empty() && !empty->quiet.enabled);
  // A module may be given as an array, filled by position: [false] sets system and leaves sound at
  // its default of true.
  auto arr = parse_server_prefs(R"({"modules":{"chat":[false]},"quiet":{"days":[0,6],"from":"22:00"}})");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->modules.at("chat").system);
  EXPECT_TRUE(arr->modules.at("chat").sound);
  EXPECT_EQ(arr->quiet.days, (std::vector<std::int64_t>{0, 6}));
  // Refused in turn: a string where a boolean belongs, a repeated key, a fractional day and a
  // second value after the first.
  EXPECT_FALSE(parse_server_prefs(R"({"sound":"yes"})"));
  EXPECT_FALSE(parse_server_prefs(R"({"sound":true,"sound":false})"));
  EXPECT_FALSE(parse_server_prefs(R"({"quiet":{"days":[1.5]}})"));
  EXPECT_FALSE(parse_server_prefs(R"({} {})"));
}

TEST(DndFromPresence, Table) {
  // The same instant appears as an end time in the table. One second later still counts as
  // do-not-disturb, while the equal time has already ended. An unreadable end time counts as no
  // end at all, and a body of the wrong shape means false, not an error.
  const auto now = *core::parse_rfc3339("2026-01-02T03:04:05Z");
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"items":[{"status":"dnd"}]})", true},
      {R"({"items":[{"status":"dnd","dndUntil":"garbage"}]})", true},
      {R"({"items":[{"status":"dnd","dndUntil":"2026-01-02T03:04:06Z"}]})", true},
      {R"({"items":[{"status":"dnd","dndUntil":"2026-01-02T03:04:05Z"}]})", false},
      {R"({"items":[{"status":"online"}]})", false},
      {R"({"items":[]})", false},
      {R"({})", false},
      {R"([1])", false}};
  for (const auto& [body, want] : cases) EXPECT_EQ(dnd_from_presence(nlohmann::json::parse(body), now), want) << body;
}

TEST(ConversationList, ReadsKeepsLaterAndCaps) {
  // Two items may share an id and the later one wins, and null reads like an absent member. A key
  // repeated inside one object is different: below, it makes the whole list fail.
  auto list = parse_conversation_list(
      R"({"items":[{"id":"a","name":"One"},{"id":"a","name":"Two"},{"id":"b","mutedUntil":null,"notifyAll":null}]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at("a").name, "Two");
  EXPECT_FALSE(list->at("b").muted_until);
  EXPECT_FALSE(list->at("b").notify_all);
  // A missing list gives an empty result, which is not the same as a failed parse.
  EXPECT_TRUE(parse_conversation_list("{}")->empty());
  // Here the outer array stands for the enclosing object and its first element for "items".
  EXPECT_EQ(parse_conversation_list(R"([[{"id":"x"}]])")->size(), 1u);
  EXPECT_FALSE(parse_conversation_list(R"({"items":[{"name":"no id"}]})"));
  EXPECT_FALSE(parse_conversation_list(R"({"items":[{"id":"a","name":5}]})"));
  EXPECT_FALSE(parse_conversation_list(R"({"items":[{"id":"a","id":"b"}]})"));

  std::string big = R"({"items":[)";
  // The comma goes before every item but the first. The ids run from c0 to c5999, and the cap
  // keeps the first 5000 in list order, so c4999 is the last one in.
  for (int i = 0; i < 6000; ++i) big += (i ? "," : "") + std::string(R"({"id":"c)") + std::to_string(i) + "\"}";
  big += "]}";
  auto capped = parse_conversation_list(big);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 5000u);
  EXPECT_TRUE(capped->contains("c4999"));
  EXPECT_FALSE(capped->contains("c5000"));
}

TEST(EventPage, ReadsAndRefuses) {
  // An unknown member is ignored and a negative cursor is kept as it is.
  auto p = parse_event_page(R"({"items":[{"type":"x"}],"more":true,"cursor":-4,"extra":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->items.size(), 1u);
  EXPECT_TRUE(p->more);
  EXPECT_EQ(p->cursor, -4);
  auto d = parse_event_page("{}");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->more);
  EXPECT_EQ(d->cursor, 0);
  EXPECT_FALSE(parse_event_page(R"({"more":true,"more":false})"));
  EXPECT_FALSE(parse_event_page(R"({"cursor":9223372036854775808})"));
  EXPECT_FALSE(parse_event_page(R"({"cursor":1.0})"));
}

TEST(EventCursor, FileRulesAndWriteThreshold) {
  test::TempDir dir;
  BgShared bg;
  bg.user_id = "u-1";
  bg.cursor_path = dir.path() / "cursor.json";
  // The forced flag writes at once, although 5 is below the distance that an ordinary cursor
  // needs. The text is compared exactly, so key order and spacing are part of the check.
  note_event_cursor(bg, 5, true);
  EXPECT_EQ(core::read_file(bg.cursor_path).value(), R"({"cursor":5,"user":"u-1"})");
  for (int i = 6; i <= 24; ++i) note_event_cursor(bg, i, false);
  EXPECT_EQ(read_event_cursor(bg.cursor_path, "u-1"), 5);  // 19 behind: no write
  // 25 is 20 past the stored 5, and that distance triggers the write; 24 was one short.
  note_event_cursor(bg, 25, false);
  EXPECT_EQ(read_event_cursor(bg.cursor_path, "u-1"), 25);
  note_event_cursor(bg, 3, true);  // never lowers
  EXPECT_EQ(read_event_cursor(bg.cursor_path, "u-1"), 25);

  // Zero stands for "no usable cursor": another user's file, a wrong type, a fraction, an
  // overflow, broken JSON or a missing member all give it. A negative whole number is still valid.
  const std::vector<std::pair<std::string, std::int64_t>> files = {
      {R"({"cursor":7,"user":"u-1"})", 7},     {R"({"cursor":-7,"user":"u-1"})", -7},
      {R"({"cursor":7,"user":"u-2"})", 0},     {R"({"cursor":"7","user":"u-1"})", 0},
      {R"({"cursor":7.5,"user":"u-1"})", 0},   {R"({"cursor":9223372036854775808,"user":"u-1"})", 0},
      {R"(not json)", 0},                      {R"({"user":"u-1"})", 0}};
  for (const auto& [text, want] : files) {
    ASSERT_TRUE(core::write_atomic(bg.cursor_path, text, false));
    EXPECT_EQ(read_event_cursor(bg.cursor_path, "u-1"), want) << text;
  }
  EXPECT_EQ(read_event_cursor(dir.path() / "missing.json", "u-1"), 0);
  // A FIFO or a device in the file's place is unreadable: no hang, no growth.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits until a writer appears, and /dev/zero never reaches
  // an end, so reading either like a normal file would not finish.
  EXPECT_EQ(read_event_cursor(dir.path() / "fifo.json", "u-1"), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.json");
  EXPECT_EQ(read_event_cursor(dir.path() / "zero.json", "u-1"), 0);
}

TEST(EventCursor, BacklogHoldsLiveCursorsButNotForcedOnes) {
  test::TempDir dir;
  BgShared bg;
  bg.user_id = "u";
  bg.cursor_path = dir.path() / "c.json";
  // While the backlog is pending, accepting the live 50 would skip whatever lies between 10 and
  // 50. The forced 12 still moves the cursor forward.
  bg.shared.cursor_seen = 10;
  bg.shared.backlog_pending = true;
  note_event_cursor(bg, 50, false);
  EXPECT_EQ(bg.shared.cursor_seen, 10);
  note_event_cursor(bg, 12, true);
  EXPECT_EQ(bg.shared.cursor_seen, 12);
}

TEST(BackOff, BandsAndJitter) {
  // The base doubles per attempt, in seconds, and stops at 30 where the sixth value would be 32.
  const std::vector<std::int64_t> bases = {1, 2, 4, 8, 16, 30, 30, 30};
  for (std::uint32_t n = 0; n < bases.size(); ++n) {
    EXPECT_EQ(backoff_delay(n, 0).count(), bases[n] * 1000);
    // Jitter is the nanosecond count modulo a fifth of the base in milliseconds, plus one. For
    // attempt 0 that is 999999999 % 201 = 75, giving 1075 ms.
    EXPECT_EQ(backoff_delay(n, 999'999'999).count(), bases[n] * 1000 + 999'999'999 % (bases[n] * 200 + 1));
    EXPECT_LE(backoff_delay(n, 999'999'999).count(), bases[n] * 1200);
  }
  // 200 % 201 is 200, the largest jitter for a one-second base; 201 wraps to 0.
  EXPECT_EQ(backoff_delay(0, 200).count(), 1200);
  EXPECT_EQ(backoff_delay(0, 201).count(), 1000);
  // A huge attempt number must stay at the cap and not overflow the doubling.
  EXPECT_EQ(backoff_delay(UINT32_MAX, 0).count(), 30000);
}

TEST(Jitter, NanosWithinTheSecondAndBeforeTheEpoch) {
  EXPECT_EQ(jitter_nanos(core::SysTime(std::chrono::nanoseconds(3'000'000'123))), 123u);
  // Before the epoch a plain remainder would be negative; the result here is 7.
  EXPECT_EQ(jitter_nanos(core::SysTime(std::chrono::nanoseconds(-5))), 7u);
}

TEST(NoProxy, Matching) {
  // An entry covers the host itself and its subdomains, but only at a dot, which is why
  // badexample.com does not match. Blanks around entries, a leading dot and letter case make no
  // difference, and an IPv6 entry matches the bracketed form used in URLs.
  EXPECT_TRUE(no_proxy_matches("example.com", "example.com"));
  EXPECT_TRUE(no_proxy_matches("example.com", "a.example.com"));
  EXPECT_TRUE(no_proxy_matches(" .example.com , x", "a.EXAMPLE.com"));
  EXPECT_FALSE(no_proxy_matches("example.com", "badexample.com"));
  EXPECT_TRUE(no_proxy_matches("*", "anything"));
  EXPECT_TRUE(no_proxy_matches("127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(no_proxy_matches("::1", "[::1]"));
  EXPECT_FALSE(no_proxy_matches("", "example.com"));
}

TEST(ProxyChoice, ExplicitWithBypass) {
  net::ClientSettings s;
  s.proxy = "http://proxy:3128";
  s.no_proxy = "internal.test";
  EXPECT_EQ(proxy_for_url(s, "https://tarsel.example/ws"), "http://proxy:3128");
  // The bypass list wins over an explicitly set proxy, for subdomains as well.
  EXPECT_EQ(proxy_for_url(s, "https://a.internal.test/ws"), std::nullopt);
  EXPECT_EQ(proxy_for_url(net::ClientSettings{}, "https://tarsel.example/ws"), std::nullopt);
}

TEST(DesktopStateNames, Table) {
  EXPECT_EQ(desktop_state_name(shell::DesktopState::SignedOut), "signed_out");
  EXPECT_EQ(desktop_state_name(shell::DesktopState::Idle), "idle");
}

}  // namespace
}  // namespace zelvane::live
