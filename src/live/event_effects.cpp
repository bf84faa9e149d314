#include "live/event_effects.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "live/rules.hpp"

namespace zelvane::live {
namespace {

constexpr std::size_t kMaxActivityIds = 500;

// The member at a path of keys and array indices, or null.
const Json* at(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* cur = &j;
  for (const auto step : path) {
    if (cur->is_object()) {
      const auto it = cur->find(std::string(step));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      std::size_t i = 0;
      for (const char c : step) {
        if (c < '0' || c > '9') return nullptr;
        i = i * 10 + static_cast<std::size_t>(c - '0');
      }
      if (step.empty() || i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

std::string text(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* v = at(j, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> opt_text(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* v = at(j, path);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::int64_t integer(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* v = at(j, path);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                       : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

bool flag(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* v = at(j, path);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool present_not_null(const Json& j, std::string_view key) {
  const Json* v = at(j, {key});
  return v != nullptr && !v->is_null();
}

std::string tr(core::Lang lang, std::string_view key) { return std::string(core::translate(lang, key)); }

bool previews_allowed(const EffectContext& ctx) {
  return ctx.server_prefs.previews && ctx.managed_previews != false;
}

struct ModuleMap {
  std::string desktop;
  std::string server;
};

ModuleMap map_module(const std::string& module, const std::string& kind) {
  if (module == "chat") return {kind.find("mention") != std::string::npos ? "mentions" : "chat", "chat"};
  if (module == "mail") return {"mail", "mail"};
  if (module == "meet") return {"calendar", "meet"};
  if (module == "calendar") return {"calendar", "calendar"};
  if (module == "tasks" || module == "planner") return {"tasks", "tasks"};
  if (module == "vaulto" || module == "office") return {"vaulto", "activity"};
  if (module == "workflow") return {"approvals", "activity"};
  if (module == "telephony") return {"calls", "calls"};
  return {"other", "activity"};
}

void chat_message(const Json& p, bool catch_up, const EffectContext& ctx, std::vector<Effect>& out) {
  if (catch_up) return;
  const std::string cid = text(p, {"conversationId"});
  const std::string sender = text(p, {"sender", "id"});
  const std::string kind = text(p, {"kind"});
  if (cid.empty() || sender.empty() || sender == ctx.user_id || kind == "call" || kind == "system" ||
      present_not_null(p, "deletedAt")) {
    return;
  }
  Conv conv;
  const Conv* found = nullptr;
  if (ctx.conversations != nullptr) {
    if (const auto it = ctx.conversations->find(cid); it != ctx.conversations->end()) found = &it->second;
  }
  if (found != nullptr) {
    conv = *found;
  } else {
    out.emplace_back(effect::RefreshConversations{});
    conv.id = cid;
    conv.notify = "all";
  }

  bool mention_module = false;
  bool mentioned = false;
  if (const Json* m = at(p, {"mentions"}); m != nullptr && m->is_array()) {
    bool listed = false;
    for (const auto& e : *m) {
      if (e.is_string() && e.get_ref<const std::string&>() == ctx.user_id) listed = true;
    }
    if (listed) {
      const Json* direct = at(p, {"mentionDirect"});
      if (conv.notify_all == false && direct != nullptr && direct->is_array()) {
        mention_module = mentioned = is_direct_mention(p, ctx.user_id);
      } else {
        mention_module = mentioned = true;
      }
    }
  }
  if (!mentioned && !mention_module) mentioned = text(p, {"replyTo", "senderId"}) == ctx.user_id;

  if (conv.notify == "none") return;
  if (conv.notify == "mentions" && !mentioned) return;

  if (conv.muted_until) {
    if (auto until = core::parse_rfc3339(*conv.muted_until); until && *until > ctx.now && !mentioned) return;
  }

  const Allowed allowed = notification_allowed(ctx, mention_module ? "mentions" : "chat", "chat");
  if (!allowed.show) return;

  const std::string sender_name = text(p, {"sender", "name"});
  std::string title;
  if (conv.kind == "dm" || conv.name.empty()) {
    title = clip_text(sender_name, 80);
  } else {
    title = clip_text(sender_name, 60) + " \u00B7 " + clip_text(conv.name, 60);
  }

  std::string body;
  if (previews_allowed(ctx)) {
    const std::string raw = text(p, {"body"});
    if (!core::trim_c_space(raw).empty()) {
      body = clip_text(raw, 300);
    } else {
      body = default_message_text(attachment_line(opt_text(p, {"attachments", "0", "name"})), ctx.lang);
    }
  } else {
    body = tr(ctx.lang, "new_message");
  }

  const std::int64_t seq = integer(p, {"seq"});
  const std::string id = text(p, {"id"});

  effect::Notify n;
  n.notification.tag = "chat:" + cid;
  n.notification.module = n.notification.tag;
  n.notification.title = std::move(title);
  n.notification.body = std::move(body);
  n.notification.actions = {action_entry("reply", ctx.lang, "act_reply"), action_entry("read", ctx.lang, "act_read")};
  n.notification.reply_label = tr(ctx.lang, "act_send");
  n.notification.category = "im.received";
  n.notification.reply_placeholder = tr(ctx.lang, "reply_placeholder");
  n.notification.silent = !allowed.sound;
  n.dedup_key = "msg:" + id;
  n.meta.link = "/chat?c=" + cid;
  n.meta.conversation = std::pair{cid, seq};
  out.emplace_back(std::move(n));
  out.emplace_back(effect::RefreshBadges{});
}

void activity(const Json& p, const EffectContext& ctx, std::vector<Effect>& out) {
  out.emplace_back(effect::RefreshBadges{});
  const std::string id = text(p, {"id"});
  const std::string module = text(p, {"module"});
  const std::string kind = text(p, {"kind"});
  const std::string title = text(p, {"title"});
  if (id.empty() || title.empty()) return;
  const ModuleMap mods = map_module(module, kind);
  const Allowed allowed = notification_allowed(ctx, mods.desktop, mods.server);
  if (!allowed.show) return;

  const std::string link = safe_link(opt_text(p, {"url"})).value_or("/activity");
  const bool workflow = module == "workflow";

  std::vector<std::pair<std::string, std::string>> actions;
  std::map<std::string, std::string> links;
  auto has = [&](std::string_view key) {
    for (const auto& a : actions) {
      if (a.first == key) return true;
    }
    return false;
  };
  if (const Json* list = at(p, {"actions"}); list != nullptr && list->is_array()) {
    for (std::size_t i = 0; i < list->size() && i < 2; ++i) {
      const Json& e = (*list)[i];
      const auto url = safe_link(opt_text(e, {"url"}));
      if (!url) continue;
      const bool join = text(e, {"key"}) == "join";
      const std::string key = join ? "join" : "open";
      const char* label = join ? "act_join" : (workflow ? "act_review" : "act_open");
      if (has(key)) continue;
      actions.push_back(action_entry(key, ctx.lang, label));
      links[key] = *url;
    }
  }
  if (actions.empty() && workflow) {
    actions.push_back(action_entry("open", ctx.lang, "act_review"));
    links["open"] = link;
  }
  if (kind == "tasks.overdue" || kind == "tasks.reminder" || kind == "calendar.reminder") {
    actions.push_back(action_entry("snooze", ctx.lang, "act_snooze"));
  }
  actions.push_back(action_entry("read", ctx.lang, "act_read"));
  if (actions.size() > 3) actions.resize(3);

  effect::Notify n;
  n.notification.tag = "act:" + id;
  n.notification.module = mods.desktop;
  n.notification.title = clip_text(title, 120);
  n.notification.body = previews_allowed(ctx) ? clip_text(text(p, {"preview"}), 300) : std::string();
  n.notification.actions = std::move(actions);
  if (mods.desktop == "mentions" || mods.desktop == "chat") {
    n.notification.category = "im.received";
  } else if (mods.desktop == "mail") {
    n.notification.category = "email.arrived";
  }
  if (const Json* actor = at(p, {"actor", "id"}); actor != nullptr && actor->is_string() &&
                                                 core::is_valid_call_id(actor->get_ref<const std::string&>())) {
    n.notification.image = NotifImage{actor->get<std::string>(), std::nullopt};
  }
  n.notification.silent = !allowed.sound;
  n.dedup_key = "act:" + id;
  n.meta.link = link;
  n.meta.activity_id = id;
  n.meta.action_links = std::move(links);
  out.emplace_back(std::move(n));
}

void missed_calls(const Json& p, const EffectContext& ctx, std::vector<Effect>& out) {
  out.emplace_back(effect::RefreshBadges{});
  const std::int64_t count = integer(p, {"count"});
  if (count <= 0) return;
  const Allowed allowed = notification_allowed(ctx, "calls", "calls");
  if (!allowed.show) return;
  const auto minutes =
      std::chrono::floor<std::chrono::minutes>(ctx.now.time_since_epoch()).count();
  effect::Notify n;
  n.notification.tag = "calls:missed";
  n.notification.module = "calls";
  n.notification.title = tr(ctx.lang, "missed_call");
  n.notification.body = std::to_string(count) + " " + tr(ctx.lang, "missed_calls_body");
  n.notification.actions = {action_entry("open", ctx.lang, "act_open")};
  n.notification.silent = !allowed.sound;
  n.dedup_key = "missed:" + std::to_string(count) + ":" + std::to_string(minutes);
  n.meta.link = "/meet";
  n.meta.action_links = {{"open", "/meet"}};
  out.emplace_back(std::move(n));
}

void call_ring(const Json& p, std::vector<Effect>& out) {
  const std::string id = text(p, {"id"});
  if (!core::is_valid_call_id(id) || text(p, {"me", "state"}) != "ringing" || text(p, {"me", "role"}) == "caller") return;
  effect::IncomingCall c;
  c.id = id;
  c.meeting = text(p, {"kind"}) == "meeting";
  const std::string caller = text(p, {"caller", "name"});
  const std::string meeting_title = text(p, {"meeting", "title"});
  c.name = clip_text(c.meeting && !meeting_title.empty() ? meeting_title + " \u00B7 " + caller : caller, 120);
  c.video = !c.meeting && text(p, {"media"}) == "video";
  c.waiting = text(p, {"me", "reason"}) == "waiting";
  out.emplace_back(std::move(c));
}

void call_update(const Json& p, std::vector<Effect>& out) {
  const std::string id = text(p, {"id"});
  if (!core::is_valid_call_id(id)) return;
  const Json* me_state = at(p, {"me", "state"});
  const bool still_rings = text(p, {"state"}) == "ringing" &&
                           (me_state == nullptr || !me_state->is_string() ||
                            me_state->get_ref<const std::string&>() == "ringing");
  if (!still_rings) out.emplace_back(effect::CallEnded{id});
}

void chat_read(const Json& p, const EffectContext& ctx, std::vector<Effect>& out) {
  out.emplace_back(effect::RefreshBadges{});
  const std::string cid = text(p, {"conversationId"});
  const std::int64_t seq = integer(p, {"seq"});
  if (text(p, {"userId"}) == ctx.user_id && !flag(p, {"unread"}) && seq > 0 && core::is_valid_call_id(cid)) {
    out.emplace_back(effect::Dismiss{effect::dismiss::Conversation{cid, seq}});
  }
}

void chat_update(const Json& p, std::vector<Effect>& out) {
  const std::string cid = text(p, {"conversationId"});
  const std::string id = text(p, {"id"});
  if (present_not_null(p, "deletedAt") && core::is_valid_call_id(cid) && core::is_valid_call_id(id)) {
    out.emplace_back(effect::Dismiss{effect::dismiss::Message{cid, id}});
  }
}

void activity_read(const Json& p, std::vector<Effect>& out) {
  effect::dismiss::Activity target;
  if (const Json* ids = at(p, {"ids"}); ids != nullptr && ids->is_array()) {
    for (const auto& e : *ids) {
      if (target.ids.size() == kMaxActivityIds) break;
      if (e.is_string() && core::is_valid_call_id(e.get_ref<const std::string&>())) target.ids.push_back(e.get<std::string>());
    }
  }
  target.all = flag(p, {"all"});
  out.emplace_back(effect::RefreshBadges{});
  if (target.all || !target.ids.empty()) out.emplace_back(effect::Dismiss{std::move(target)});
}

}  // namespace

std::vector<Effect> event_effects(std::string_view type, const Json& raw, bool catch_up, const EffectContext& ctx) {
  const Json* payload = &raw;
  if (raw.is_object() && raw.contains("cursor") && raw.contains("data")) payload = &raw["data"];
  const Json& p = *payload;
  std::vector<Effect> out;
  if (type == "chat.message") {
    chat_message(p, catch_up, ctx, out);
  } else if (type == "chat.read") {
    chat_read(p, ctx, out);
  } else if (type == "chat.update") {
    chat_update(p, out);
  } else if (type == "chat.conversation" || type == "user.renamed") {
    out.emplace_back(effect::RefreshConversations{});
  } else if (type == "chat.presence") {
    if (text(p, {"userId"}) == ctx.user_id) out.emplace_back(effect::SetDnd{text(p, {"status"}) == "dnd"});
  } else if (type == "activity.read") {
    activity_read(p, out);
  } else if (type == "notify.activity") {
    activity(p, ctx, out);
  } else if (type == "notify.settings") {
    if (auto prefs = core::json::from_value<ServerPrefs>(p)) out.emplace_back(effect::SetPrefs{std::move(*prefs)});
  } else if (type == "call.ring") {
    call_ring(p, out);
  } else if (type == "call.update") {
    call_update(p, out);
  } else if (type == "call.missed") {
    missed_calls(p, ctx, out);
  }
  return out;
}

std::string clip_text(std::string_view s, std::size_t n) {
  std::string kept;
  kept.reserve(s.size());
  std::size_t chars = 0;
  std::vector<std::size_t> starts;  // byte offset of each kept character
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = s.size() - i;
    std::uint32_t cp = b;
    if (len == 2) cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    const bool control = (cp < 0x20 && cp != 0x0A) || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      starts.push_back(kept.size());
      kept.append(s.substr(i, len));
      ++chars;
    }
    i += len;
  }
  if (chars <= n) return kept;
  if (n == 0) return {};
  kept.resize(starts[n - 1]);
  kept += "\u2026";
  return kept;
}

std::optional<std::string> safe_link(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  const std::string_view s = core::trim_c_space(*t);
  if (s.empty()) return std::nullopt;
  if ((s.front() == '/' && !s.starts_with("//")) || s.starts_with("https://")) return std::string(s);
  return std::nullopt;
}

std::pair<std::string, std::string> action_entry(std::string_view key, core::Lang lang, std::string_view label_key) {
  return {std::string(key), tr(lang, label_key)};
}

bool is_direct_mention(const Json& payload, std::string_view user_id) {
  const Json* d = at(payload, {"mentionDirect"});
  if (d == nullptr || !d->is_array()) return false;
  for (const auto& e : *d) {
    if (e.is_string() && e.get_ref<const std::string&>() == user_id) return true;
  }
  return false;
}

std::optional<std::string> attachment_line(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return "\U0001F4CE " + *name;
}

std::string default_message_text(const std::optional<std::string>& line, core::Lang lang) {
  return line ? *line : tr(lang, "new_message");
}

}  // namespace zelvane::live
