#pragma once
// What happens when the user acts on a notification (open, reply, mark read,
// snooze, join, answer or decline a call), the commands test_notification
// and quick_reply, and the requests they send.
//
// Threading: handle_notification_action and the two commands run on the main
// thread and never wait; the network work runs as tasks on the runtime.

#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "live/notification.hpp"
#include "live/notifier_linux.hpp"

namespace zelvane::shell {
class State;
}

namespace zelvane::live {

inline constexpr std::chrono::seconds kSnoozeDelay{600};
inline constexpr std::size_t kReplyMaxChars = 4000;
inline constexpr std::size_t kReplyNoticeBodyChars = 200;

void handle_notification_action(shell::State& state, const std::string& tag, const NotifAction& action);

// The notifier's callback: hands (tag, action) to the main thread.
LinuxNotifier::OnAction on_notification_action(shell::State& state);

std::optional<std::pair<Notification, NotifMeta>> find_shown_notification(shell::State& state,
                                                                          const std::string& tag);
void spawn_quick_reply(shell::State& state, const NotifMeta& meta, const std::string& text);
void open_notification_target(shell::State& state, const std::string& link);
// Started by the call bridge when no Tarsel page can take a decline.
void spawn_decline_call(shell::State& state, const std::string& call_id);

// A conversation id fit for a request path: 1 or more ASCII letters, digits or "-".
bool acceptable_conversation_id(std::string_view id);

// Commands. Errors: "unavailable"; "unknown", "empty".
core::Status test_notification(shell::State& state);
core::Status quick_reply(shell::State& state, const std::string& key, const std::string& text);

}  // namespace zelvane::live
