/*
 * Feeds events to event_effects and compares the effects it returns with expectations, most of
 * them held in a JSON table. Each table row is turned into an EffectContext and a conversation
 * map; the resulting effects pass through describe, which renders them as JSON, and then through
 * matches, which compares them loosely with the row. The tests after the table pin down what needs
 * exact values: a shared dedup key, a cap on ids, and the edges of text clipping and link
 * filtering.
 */
#include "live/event_effects.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zelvane::live {
namespace {

// Merges several lambdas into one visitor by inheriting each call operator. There is no catch-all
// lambda below, so a variant alternative that none of them accepts stops the build instead of
// being skipped.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An effect in the fixture's words.
Json describe(const Effect& e) {
  return std::visit(
      Overloaded{
          [](const effect::Notify& n) {
            // Starts as an array so that a notification without actions renders as [] and not as
            // null. Only the action keys are kept; labels are left out.
            Json actions = Json::array();
            for (const auto& a : n.notification.actions) actions.push_back(a.first);
            Json d = {{"tag", n.notification.tag},       {"module", n.notification.module},
                      {"title", n.notification.title},   {"body", n.notification.body},
                      {"actions", actions},              {"silent", n.notification.silent},
                      {"dedup", n.dedup_key},            {"link", n.meta.link},
                      {"category", n.notification.category}};
            // Conversation and image are added only when present, so a row that names one fails if
            // the effect lacks it.
            if (n.meta.conversation) d["conversation"] = {n.meta.conversation->first, n.meta.conversation->second};
            if (n.notification.image) d["image"] = n.notification.image->user_id;
            return Json{{"notify", d}};
          },
          [](const effect::IncomingCall& c) {
            return Json{{"incoming_call",
                         {{"id", c.id}, {"name", c.name}, {"video", c.video}, {"meeting", c.meeting},
                          {"waiting", c.waiting}}}};
          },
          [](const effect::CallEnded& c) { return Json{{"call_ended", c.id}}; },
          [](const effect::RefreshBadges&) { return Json("refresh_badges"); },
          [](const effect::SetPrefs&) { return Json("set_prefs"); },
          [](const effect::SetDnd& d) { return Json{{"set_dnd", d.dnd}}; },
          [](const effect::RefreshConversations&) { return Json("refresh_conversations"); },
          [](const effect::Dismiss& d) {
            return std::visit(Overloaded{[](const effect::dismiss::Conversation& t) {
                                           return Json{{"dismiss_conversation", {t.id, t.seq}}};
                                         },
                                         [](const effect::dismiss::Message& t) {
                                           return Json{{"dismiss_message", {t.conversation_id, t.message_id}}};
                                         },
                                         [](const effect::dismiss::Activity& t) {
                                           return Json{{"dismiss_activity", {t.ids, t.all}}};
                                         }},
                              d.target);
          }},
      e);
}

// Expected objects name only the members a row cares about.
bool matches(const Json& expected, const Json& actual) {
  // Objects match as subsets, recursively; other values, arrays included, must be equal. So
  // {"tag":"x"} accepts an object with ten more members, but ["open"] does not match
  // ["open","mute"].
  if (expected.is_object() && actual.is_object()) {
    for (const auto& [k, v] : expected.items()) {
      // The contains check has to come first: reading a missing key from a const Json is undefined
      // behaviour.
      if (!actual.contains(k) || !matches(v, actual[k])) return false;
    }
    return true;
  }
  return expected == actual;
}

TEST(EventCatalogue, FixtureTable) {
  // If the file cannot be opened the text stays empty and the parse throws, so the test fails
  // instead of passing over zero rows.
  std::ifstream in(std::string(ZT_FIXTURES_DIR) + "/live/catalogue.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const Json rows = Json::parse(ss.str());
  ASSERT_GT(rows.size(), 30u);
  for (const auto& row : rows) {
    EffectContext ctx;
    ctx.now = *core::parse_rfc3339("2026-01-02T03:04:05Z");
    ctx.user_id = "me";
    ctx.lang = core::Lang::En;
    if (row.contains("managed_previews")) ctx.managed_previews = row["managed_previews"].get<bool>();
    if (row.contains("desktop_modules")) {
      for (const auto& [k, v] : row["desktop_modules"].items()) ctx.desktop_prefs.modules[k] = v.get<bool>();
    }
    ConvMap convs;
    if (row.contains("conversations")) {
      for (const auto& [id, c] : row["conversations"].items()) {
        Conv conv;
        conv.id = id;
        // Absent strings become empty, while notify_all and muted_until stay unset, which lets a
        // row tell "absent" from "false".
        conv.kind = c.value("kind", "");
        conv.name = c.value("name", "");
        conv.notify = c.value("notify", "");
        if (c.contains("notify_all")) conv.notify_all = c["notify_all"].get<bool>();
        if (c.contains("muted_until")) conv.muted_until = c["muted_until"].get<std::string>();
        convs[id] = conv;
      }
    }
    // The context keeps only a pointer, so convs must live until event_effects has returned.
    ctx.conversations = &convs;
    const auto effects = event_effects(row["type"].get<std::string>(), row["payload"], row.value("catch_up", false), ctx);
    Json actual = Json::array();
    for (const auto& e : effects) actual.push_back(describe(e));
    const Json& expected = row["effects"];
    // Number and order of effects are exact; only members inside an effect may be left out.
    // Starting from the size check also keeps the loop from indexing past the shorter array.
    bool ok = expected.size() == actual.size();
    for (std::size_t i = 0; ok && i < expected.size(); ++i) ok = matches(expected[i], actual[i]);
    EXPECT_TRUE(ok) << row["name"] << "\n expected " << expected.dump() << "\n actual   " << actual.dump();
  }
}

TEST(EventCatalogue, MissedCallsInOneMinuteShareTheKey) {
  EffectContext ctx;
  ctx.now = *core::parse_rfc3339("2026-01-02T03:04:05Z");
  const Json p = {{"count", 3}};
  const auto a = event_effects("call.missed", p, false, ctx);
  // 03:04:05 plus 50 seconds is 03:04:55, still the same clock minute.
  ctx.now += std::chrono::seconds(50);
  const auto b = event_effects("call.missed", p, false, ctx);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(std::get<effect::Notify>(a[1]).dedup_key, std::get<effect::Notify>(b[1]).dedup_key);
}

TEST(EventCatalogue, ActivityReadKeepsFiveHundredIds) {
  Json ids = Json::array();
  for (int i = 0; i < 600; ++i) ids.push_back("a" + std::to_string(i));
  const auto e = event_effects("activity.read", Json{{"ids", ids}}, false, EffectContext{});
  ASSERT_EQ(e.size(), 2u);
  const auto& t = std::get<effect::dismiss::Activity>(std::get<effect::Dismiss>(e[1]).target);
  // The first 500 ids survive in their order, a0 to a499; the last hundred are dropped.
  ASSERT_EQ(t.ids.size(), 500u);
  EXPECT_EQ(t.ids.back(), "a499");
}

TEST(ClipText, LimitsControlsAndLinks) {
  EXPECT_EQ(clip_text(std::string(80, 'a'), 80), std::string(80, 'a'));
  // The ellipsis counts towards the limit: 79 letters plus the mark make 80.
  EXPECT_EQ(clip_text(std::string(81, 'a'), 80), std::string(79, 'a') + "\u2026");
  // The literal is split because "\x7fd" would read the d as another hex digit. Tab, DEL and
  // U+0085 vanish, the newline stays.
  EXPECT_EQ(clip_text("a\tb\nc\x7f" "d\u0085e", 60), "ab\ncde");
  EXPECT_EQ(clip_text("\u00e7\u00e7\u00e7", 2), "\u00e7\u2026");  // characters, not bytes
  EXPECT_EQ(safe_link(std::string(" /x ")), "/x");
  EXPECT_EQ(safe_link(std::string("/")), "/");
  // Two leading slashes would name another host, so only a path with a single slash passes, after
  // trimming.
  EXPECT_EQ(safe_link(std::string("//evil")), std::nullopt);
  EXPECT_EQ(safe_link(std::string("http://a")), std::nullopt);
  EXPECT_EQ(safe_link(std::string("HTTPS://a")), std::nullopt);
  EXPECT_EQ(safe_link(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zelvane::live
