#pragma once
// The event catalogue: one Tarsel event (type, JSON payload) -> the ordered
// list of effects that dispatch_event carries out. Pure: no input, output,
// lock or log, so the whole catalogue is testable from JSON fixtures.
//
// Threading: pure; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/event_context.hpp"
#include "live/notification.hpp"

namespace zelvane::live {

namespace effect {
struct Notify {
  Notification notification;
  std::string dedup_key;
  NotifMeta meta;
  bool operator==(const Notify&) const = default;
};
struct IncomingCall {
  std::string id;
  std::string name;
  bool video = false;
  bool waiting = false;
  bool meeting = false;
  bool operator==(const IncomingCall&) const = default;
};
struct CallEnded {
  std::string id;
  bool operator==(const CallEnded&) const = default;
};
struct RefreshBadges {
  bool operator==(const RefreshBadges&) const = default;
};
struct SetPrefs {
  ServerPrefs prefs;
};
struct SetDnd {
  bool dnd = false;
  bool operator==(const SetDnd&) const = default;
};
struct RefreshConversations {
  bool operator==(const RefreshConversations&) const = default;
};

namespace dismiss {
struct Conversation {
  std::string id;
  std::int64_t seq = 0;
  bool operator==(const Conversation&) const = default;
};
struct Message {
  std::string conversation_id;
  std::string message_id;
  bool operator==(const Message&) const = default;
};
struct Activity {
  std::vector<std::string> ids;  // at most 500
  bool all = false;
  bool operator==(const Activity&) const = default;
};
}  // namespace dismiss
using DismissTarget = std::variant<dismiss::Conversation, dismiss::Message, dismiss::Activity>;

struct Dismiss {
  DismissTarget target;
  bool operator==(const Dismiss&) const = default;
};
}  // namespace effect

using Effect = std::variant<effect::Notify, effect::IncomingCall, effect::CallEnded, effect::RefreshBadges,
                            effect::SetPrefs, effect::SetDnd, effect::RefreshConversations, effect::Dismiss>;

using Json = nlohmann::ordered_json;

std::vector<Effect> event_effects(std::string_view type, const Json& payload, bool catch_up,
                                  const EffectContext& ctx);

// Drops control characters (below U+0020 but the line feed, and U+007F to
// U+009F); longer than n characters: the first n-1 and "…".
std::string clip_text(std::string_view text, std::size_t n);
// A route ("/x", not "//x") or an "https://" address, trimmed; else none.
std::optional<std::string> safe_link(const std::optional<std::string>& text);
std::pair<std::string, std::string> action_entry(std::string_view key, core::Lang lang, std::string_view label_key);
bool is_direct_mention(const Json& payload, std::string_view user_id);
std::optional<std::string> attachment_line(const std::optional<std::string>& name);
std::string default_message_text(const std::optional<std::string>& line, core::Lang lang);

}  // namespace zelvane::live
