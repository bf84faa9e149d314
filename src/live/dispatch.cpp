#include "live/dispatch.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/ids.hpp"
#include "shell/state.hpp"
#include "windows/call_info.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::live {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void add_shown(const DispatchContext& ctx, const effect::Notify& e) {
  std::lock_guard lock(*ctx.shared);
  auto& shown = *ctx.shown;
  std::erase_if(shown, [&](const ShownTag& s) { return s.tag == e.notification.tag; });
  ShownTag entry{e.notification.tag, {}, 0};
  if (e.meta.conversation) {
    entry.seq = e.meta.conversation->second;
    if (e.dedup_key.starts_with("msg:")) entry.message_id = e.dedup_key.substr(4);
  }
  shown.push_back(std::move(entry));
  while (shown.size() > kMaxShownTags) shown.pop_front();
}

void notify(const DispatchContext& ctx, effect::Notify e) {
  if (ctx.app != nullptr && main_window_focused(*ctx.app)) return;
  add_shown(ctx, e);
  auto& n = e.notification;
  if (n.image && ctx.avatar_dir && core::is_valid_call_id(n.image->user_id)) {
    const std::string user = n.image->user_id;
    bool decided = false;
    for (const char* ext : {"png", "jpg"}) {
      const auto file = *ctx.avatar_dir / (user + "." + ext);
      if (ctx.is_fresh_file && ctx.is_fresh_file(file)) {
        set_notification_image(n.image, file);
        decided = true;
        break;
      }
    }
    if (!decided && !(ctx.is_fresh_file && ctx.is_fresh_file(*ctx.avatar_dir / (user + ".none"))) &&
        ctx.fetch_sender_photo) {
      ctx.fetch_sender_photo(user, std::move(n), std::move(e.dedup_key), std::move(e.meta));
      return;
    }
  }
  if (ctx.app != nullptr) show_notification(*ctx.app, n, e.dedup_key, e.meta);
}

void incoming_call(const DispatchContext& ctx, const effect::IncomingCall& c) {
  if (ctx.app == nullptr) return;
  shell::State& state = *ctx.app;
  const core::Lang lang = state.lang;
  const char* title_key = c.meeting ? "incoming_meeting" : c.video ? "incoming_video" : "incoming_audio";
  const char* answer_key = c.meeting ? "act_join" : "answer";
  auto t = [&](const char* key) { return std::string(core::translate(lang, key)); };
  std::map<std::string, std::string> labels{
      {"incoming", t(title_key)}, {"answer", t(answer_key)}, {"video", t("answer_video")}, {"decline", t("decline")}};
  const bool ready = state.ui_ready.load();

  if (!main_window_focused(state) && state.managed.notifications != false) {
    if (auto center = get_notifier(state)) {
      Notification n;
      n.tag = "call:" + c.id;
      n.module = "calls";
      n.title = t(title_key);
      n.body = c.name;
      n.actions.emplace_back("answer", t(answer_key));
      if (c.video) n.actions.emplace_back("answer-video", t("answer_video"));
      n.actions.emplace_back("decline", t("decline"));
      n.category = "x-zelvane.call";
      n.silent = ready;
      n.urgent = true;
      NotifMeta meta;
      meta.link = "/";
      meta.action_links = {{"call", c.id}};
      record_shown(state, n, meta);
      center->show_guarded(n, "ring:" + c.id, lang);
    }
  }
  state.windows().open_call_window(windows::CallInfo{c.id, c.name, c.video, c.waiting, std::move(labels),
                                               std::string(core::lang_code(lang)), !ready});
}

void call_ended(const DispatchContext& ctx, const effect::CallEnded& c) {
  if (ctx.app == nullptr) return;
  shell::State& state = *ctx.app;
  state.calls.with([&](auto& calls) { calls.erase(c.id); });
  if (auto center = get_notifier(state)) center->notifier().close("call:" + c.id);
  state.windows().close_call_window(c.id);
}

void dismiss(const DispatchContext& ctx, const effect::Dismiss& d) {
  std::vector<std::string> tags;
  {
    std::lock_guard lock(*ctx.shared);
    auto matches = Overloaded{
        [](const effect::dismiss::Conversation& t, const ShownTag& s) {
          return s.tag == "chat:" + t.id && s.seq <= t.seq;
        },
        [](const effect::dismiss::Message& t, const ShownTag& s) {
          return s.tag == "chat:" + t.conversation_id && s.message_id == t.message_id;
        },
        [](const effect::dismiss::Activity& t, const ShownTag& s) {
          if (!s.tag.starts_with("act:")) return false;
          return t.all || std::find(t.ids.begin(), t.ids.end(), s.tag.substr(4)) != t.ids.end();
        }};
    auto& shown = *ctx.shown;
    for (auto it = shown.begin(); it != shown.end();) {
      if (std::visit([&](const auto& target) { return matches(target, *it); }, d.target)) {
        tags.push_back(it->tag);
        it = shown.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ctx.app == nullptr || tags.empty()) return;
  if (auto center = get_notifier(*ctx.app)) {
    for (const auto& tag : tags) center->notifier().close(tag);
  }
}

}  // namespace

bool main_window_focused(shell::State& state) {
  return state.windows().main_window_focused();
}

bool dispatch_event(const DispatchContext& ctx, std::string_view type, const Json& payload, bool catch_up) {
  if (payload.is_object() && payload.contains("data")) {
    if (const auto it = payload.find("cursor"); it != payload.end() && ctx.note_event_cursor) {
      if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          ctx.note_event_cursor(static_cast<std::int64_t>(u));
        }
      } else if (it->is_number_integer()) {
        ctx.note_event_cursor(it->get<std::int64_t>());
      }
    }
  }

  std::vector<Effect> effects;
  {
    std::lock_guard lock(*ctx.shared);
    EffectContext ectx;
    {
      std::lock_guard prefs_lock(*ctx.notif_prefs_mu);
      ectx.desktop_prefs = *ctx.notif_prefs;
    }
    ectx.now = (ctx.clock != nullptr ? *ctx.clock : core::system_clock()).now();
    ectx.user_id = ctx.user_id;
    ectx.server_prefs = *ctx.server_prefs;
    ectx.conversations = ctx.conversations;
    ectx.dnd = *ctx.dnd;
    ectx.lang = ctx.lang;
    ectx.managed_previews = ctx.managed_previews;
    effects = event_effects(type, payload, catch_up, ectx);
  }

  bool badges = false;
  for (auto& e : effects) {
    std::visit(Overloaded{
                   [&](effect::Notify& n) { notify(ctx, std::move(n)); },
                   [&](const effect::IncomingCall& c) { incoming_call(ctx, c); },
                   [&](const effect::CallEnded& c) { call_ended(ctx, c); },
                   [&](const effect::RefreshBadges&) { badges = true; },
                   [&](effect::SetPrefs& p) {
                     std::lock_guard lock(*ctx.shared);
                     *ctx.server_prefs = std::move(p.prefs);
                   },
                   [&](const effect::SetDnd& d) {
                     std::lock_guard lock(*ctx.shared);
                     *ctx.dnd = d.dnd;
                   },
                   [&](const effect::RefreshConversations&) {
                     std::lock_guard lock(*ctx.shared);
                     ctx.conv_fetched_at->reset();
                   },
                   [&](const effect::Dismiss& d) { dismiss(ctx, d); },
               },
               e);
  }
  return badges;
}

}  // namespace zelvane::live
