// libFuzzer target for the live-event decoder: WebSocket text frames and
// catch-up pages as the background connection reads them, each event mapped
// to its effects by the event catalogue. The first byte holds flags (catch
// up, do-not-disturb, language, previews) and picks the input form: a frame,
// a catch-up page, or a conversation list and preference answer. Checked
// properties of every effect:
//  - notification texts are valid UTF-8 without control characters (a line
//    feed is allowed in the body);
//  - every link is a route ("/x", not "//x") or an "https://" address;
//  - the catalogue gives the same effects for the same event twice.
//
// Build and run with scripts/fuzz live_event [seconds] (clang 16; not part of scripts/test).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/text.hpp"
#include "live/background.hpp"
#include "live/conversations.hpp"
#include "live/event_effects.hpp"
#include "live/server_prefs.hpp"

using namespace zelvane;
using namespace zelvane::live;

namespace {

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "live_event_fuzz: %s\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_text(std::string_view what, std::string_view text, bool line_feed_ok) {
  if (!core::is_valid_utf8(text)) broken("text is not UTF-8", what, text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && !(line_feed_ok && b == '\n')) || b == 0x7F) broken("control character in text", what, text);
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      broken("C1 control character in text", what, text);
  }
}

void check_link(std::string_view link) {
  if (link.empty()) return;
  const bool route = link.front() == '/' && !link.starts_with("//");
  if (!route && !link.starts_with("https://")) broken("unsafe link", link);
}

ConvMap conversations() {
  ConvMap m;
  m["c1"] = Conv{"c1", "group", "Team", "all", std::nullopt, std::nullopt};
  m["c2"] = Conv{"c2", "direct", "Ada", "mentions", false, "2030-01-01T00:00:00Z"};
  return m;
}

void check_event(std::string_view type, const Json& payload, bool catch_up, const EffectContext& ctx,
                 std::string_view input) {
  const auto effects = event_effects(type, payload, catch_up, ctx);
  const auto again = event_effects(type, payload, catch_up, ctx);
  bool same = again.size() == effects.size();
  for (std::size_t i = 0; same && i < effects.size(); ++i) {
    same = again[i].index() == effects[i].index();
    if (same && std::holds_alternative<effect::Notify>(effects[i]))
      same = std::get<effect::Notify>(again[i]) == std::get<effect::Notify>(effects[i]);
  }
  if (!same) broken("mapping is not repeatable", input);
  for (const auto& e : effects) {
    if (const auto* n = std::get_if<effect::Notify>(&e)) {
      check_text("title", n->notification.title, false);
      check_text("body", n->notification.body, true);
      for (const auto& [key, label] : n->notification.actions) check_text("action", label, false);
      check_link(n->meta.link);
      for (const auto& [key, link] : n->meta.action_links) check_link(link);
    } else if (const auto* c = std::get_if<effect::IncomingCall>(&e)) {
      check_text("caller", c->name, false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  static const ConvMap convs = conversations();
  EffectContext ctx;
  ctx.now = core::SysTime(std::chrono::seconds(1'800'000'000));
  ctx.user_id = "u1";
  ctx.conversations = &convs;
  ctx.lang = (flags & 4) ? core::Lang::Tr : core::Lang::En;
  ctx.dnd = (flags & 2) != 0;
  if (flags & 8) ctx.managed_previews = false;
  const bool catch_up = (flags & 1) != 0;

  switch ((flags >> 4) % 3) {
    case 0: {  // a frame: {"type":…, "payload":…}
      const auto value = core::json::parse(rest);
      if (!value || !value->is_object()) return 0;
      std::string type;
      Json payload;
      if (const auto t = value->find("type"); t != value->end() && t->is_string()) type = t->get<std::string>();
      if (const auto p = value->find("payload"); p != value->end()) payload = *p;
      check_event(type, payload, catch_up, ctx, rest);
      break;
    }
    case 1: {  // a catch-up page: each item is its own payload
      const auto page = parse_event_page(rest);
      if (!page) return 0;
      for (const auto& item : page->items) {
        std::string type;
        if (item.is_object()) {
          if (const auto t = item.find("type"); t != item.end() && t->is_string()) type = t->get<std::string>();
        }
        check_event(type, item, true, ctx, rest);
      }
      break;
    }
    default: {
      if (const auto list = parse_conversation_list(rest); list && list->size() > kMaxConversations)
        broken("conversation list over its bound", rest);
      (void)parse_server_prefs(rest);
      break;
    }
  }
  return 0;
}
