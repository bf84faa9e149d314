#include "live/actions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <variant>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/sleeper.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "live/badges.hpp"
#include "live/event_effects.hpp"
#include "net/tarsel_async.hpp"
#include "runtime/runtime.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows_api.hpp"
#include "live/live_api.hpp"

namespace zelvane::live {
namespace {

namespace asio = boost::asio;

template <class F>
void spawn(shell::State& state, F&& make_task) {
  if (state.runtime == nullptr) return;
  asio::co_spawn(state.runtime->io(), std::forward<F>(make_task)(), asio::detached);
}

std::optional<net::TarselSession> session_of(shell::State& state) {
  return state.live().tarsel_snapshot();
}

// Steps 4 to 8 of showing, without the history: for notices and re-shows.
void show_unrecorded(shell::State& state, const Notification& n) {
  if (auto center = get_notifier(state)) center->show_guarded(n, "", state.lang);
}

asio::awaitable<net::TarselResult<void>> mark_conversation_read(net::TarselSession session, shell::State& state,
                                                                std::string cid, std::int64_t seq) {
  if (!acceptable_conversation_id(cid)) co_return std::unexpected(net::TarselError::invalid("conv"));
  // Bodies are built before co_await: GCC 12 miscompiles braced lists inside it.
  nlohmann::json body = nlohmann::json::object();
  body["seq"] = seq;
  const std::string path = "/api/v1/chat/conversations/" + core::percent_encode_component(cid) + "/read";
  auto r = co_await net::tarsel_post_json(session, "POST", path, body);
  if (!r) co_return r;
  co_await refresh_badges(session, state);
  co_return net::TarselResult<void>{};
}

asio::awaitable<net::TarselResult<void>> mark_activity_read(net::TarselSession session, shell::State& state,
                                                            std::string id) {
  nlohmann::json body = nlohmann::json::object();
  body["ids"] = nlohmann::json::array();
  body["ids"].push_back(id);
  auto r = co_await net::tarsel_post_json(session, "POST", "/api/v1/activity/read", body);
  if (!r) co_return r;
  co_await refresh_badges(session, state);
  co_return net::TarselResult<void>{};
}

asio::awaitable<void> mark_read_task(std::optional<std::pair<std::string, std::int64_t>> conversation,
                                     std::optional<std::string> activity_id, net::TarselSession session,
                                     shell::State& state) {
  net::TarselResult<void> r;
  if (conversation) {
    r = co_await mark_conversation_read(session, state, conversation->first, conversation->second);
  } else if (activity_id) {
    r = co_await mark_activity_read(session, state, *activity_id);
  }
  if (!r) log::info(log::target::notify, "okundu işaretlenemedi: {}", r.error().text());
}

// Coroutines take their inputs by value: a capturing lambda would not outlive its first suspension.
asio::awaitable<void> mark_activity_read_task(net::TarselSession session, std::string id, shell::State& state) {
  auto r = co_await mark_activity_read(session, state, id);
  if (!r) log::info(log::target::notify, "okundu işaretlenemedi: {}", r.error().text());
}

asio::awaitable<void> decline_call(net::TarselSession session, std::string call_id) {
  nlohmann::json body = nlohmann::json::object();
  body["device"] = "desktop:app";
  const std::string path = "/api/v1/calls/" + core::percent_encode_component(call_id) + "/decline";
  (void)co_await net::tarsel_post_json(session, "POST", path, body);
}

asio::awaitable<void> send_quick_reply(shell::State& state, net::TarselSession session, std::string cid,
                                       std::string text, std::int64_t seq) {
  const std::string reply = core::utf8_prefix(core::trim_c_space(text), kReplyMaxChars);
  net::TarselResult<void> r;
  if (reply.empty() || !acceptable_conversation_id(cid)) {
    r = std::unexpected(net::TarselError::invalid("reply"));
  } else {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() % 1'000'000'000;
    nlohmann::json body = nlohmann::json::object();
    body["body"] = reply;
    body["clientId"] = "desktop-" + std::to_string(nanos);
    const std::string path = "/api/v1/chat/conversations/" + core::percent_encode_component(cid) + "/messages";
    r = co_await net::tarsel_post_json(session, "POST", path, body);
  }
  if (r) {
    (void)co_await mark_conversation_read(session, state, cid, seq);
    co_return;
  }
  log::warn(log::target::notify, "yanıt gönderilemedi: {}", r.error().text());
  Notification notice;
  notice.tag = "chat:" + cid;
  notice.module = notice.tag;
  notice.title = std::string(core::translate(state.lang, "reply_failed"));
  notice.body = core::utf8_prefix(text, kReplyNoticeBodyChars);
  show_unrecorded(state, notice);
}

asio::awaitable<void> snooze_notification(shell::State& state, Notification n, NotifMeta meta) {
  co_await core::steady_sleeper().sleep_for(kSnoozeDelay);
  record_shown(state, n, meta);
  std::erase_if(n.actions, [](const auto& a) { return a.first == "snooze"; });
  show_unrecorded(state, n);
}

}  // namespace

bool acceptable_conversation_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::pair<Notification, NotifMeta>> find_shown_notification(shell::State& state,
                                                                          const std::string& tag) {
  if (!state.notification_history) return std::nullopt;
  return state.notification_history->find(tag);
}

void spawn_quick_reply(shell::State& state, const NotifMeta& meta, const std::string& text) {
  if (!meta.conversation) return;
  auto session = session_of(state);
  if (!session) return;
  spawn(state, [&state, s = *session, conv = *meta.conversation, text] {
    return send_quick_reply(state, s, conv.first, text, conv.second);
  });
}

void open_notification_target(shell::State& state, const std::string& link) {
  auto navigate = [&](const std::string& route) {
    state.windows().navigate_main(route);
  };
  if (!link.starts_with("https://")) {
    navigate(link);
    return;
  }
  if (const auto server = state.server_url()) {
    auto base = core::parse_url(*server);
    auto url = core::parse_url(link);
    if (base && url && core::same_origin(*base, *url)) {
      navigate(url->path + (url->query ? "?" + *url->query : std::string()));
      return;
    }
  }
  (void)state.windows().open_in_browser(link, true);
}

void spawn_decline_call(shell::State& state, const std::string& call_id) {
  // The id lands in a request path: only the id form calls have.
  if (!core::is_valid_call_id(call_id)) return;
  auto session = session_of(state);
  if (!session) return;
  spawn(state, [s = *session, call_id] { return decline_call(s, call_id); });
}

void handle_notification_action(shell::State& state, const std::string& tag, const NotifAction& action) {
  auto show_main = [&] {
    state.windows().show_main_window();
  };
  auto found = find_shown_notification(state, tag);
  if (!found) {
    show_main();
    return;
  }
  auto& [n, meta] = *found;

  if (const auto* reply = std::get_if<NotifReply>(&action)) {
    spawn_quick_reply(state, meta, reply->text);
    return;
  }
  if (std::holds_alternative<NotifDefault>(action)) {
    if (meta.action_links.contains("call")) {
      show_main();
      return;
    }
    open_notification_target(state, meta.link);
    if (meta.activity_id) {
      if (auto session = session_of(state)) {
        spawn(state, [&state, s = *session, id = *meta.activity_id] { return mark_activity_read_task(s, id, state); });
      }
    }
    return;
  }

  const std::string& key = std::get<NotifActionKey>(action).key;
  std::string effective = key;
  for (const auto& [k, label] : n.actions) {
    if (k == key || label == key) {
      effective = k;
      break;
    }
  }
  if (effective == "join" || effective == "open") {
    const auto it = meta.action_links.find(effective);
    open_notification_target(state, it != meta.action_links.end() ? it->second : meta.link);
  } else if (effective == "read") {
    if (auto center = get_notifier(state)) center->notifier().close(tag);
    if (auto session = session_of(state)) {
      spawn(state, [&state, s = *session, conv = meta.conversation, act = meta.activity_id] {
        return mark_read_task(conv, act, s, state);
      });
    }
  } else if (effective == "reply") {
    state.windows().open_quick_reply_window(n.tag, n.title, n.body);
  } else if (effective == "snooze") {
    spawn(state, [&state, n, meta] { return snooze_notification(state, n, meta); });
  } else if (effective == "answer" || effective == "answer-video" || effective == "decline") {
    if (const auto it = meta.action_links.find("call"); it != meta.action_links.end()) {
      state.windows().deliver_call_action(it->second, effective);
    }
  } else {
    open_notification_target(state, meta.link);
  }
}

LinuxNotifier::OnAction on_notification_action(shell::State& state) {
  return [&state](std::string tag, NotifAction action) {
    (void)runtime::ui::post([&state, tag = std::move(tag), action = std::move(action)] {
      handle_notification_action(state, tag, action);
    });
  };
}

core::Status test_notification(shell::State& state) {
  auto center = get_notifier(state);
  if (!center) return core::fail("unavailable");
  Notification n;
  n.tag = "test";
  n.module = "test";
  n.title = "Zelvane Tarsel";
  n.body = std::string(core::translate(state.lang, "connected"));
  n.actions = {{"open", std::string(core::translate(state.lang, "act_open"))}};
  NotifMeta meta;
  meta.link = "/settings/desktop";
  meta.action_links = {{"open", "/settings/desktop"}};
  record_shown(state, n, meta);
  center->show_guarded(n, "", state.lang);
  return {};
}

core::Status quick_reply(shell::State& state, const std::string& key, const std::string& text) {
  auto found = find_shown_notification(state, key);
  if (!found) return core::fail("unknown");
  if (core::trim_c_space(text).empty()) return core::fail("empty");
  spawn_quick_reply(state, found->second, text);
  state.windows().close_quick_reply_window();
  return {};
}

}  // namespace zelvane::live
