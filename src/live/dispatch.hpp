#pragma once
// dispatch_event: one Tarsel event applied to the desktop. It moves the event
// cursor, maps the event with event_effects under the connection's lock and
// carries the effects out: notifications (with the sender's photo when one is
// cached), the incoming-call notification and window, closes for ended calls,
// read markers and deletions, new server preferences and do-not-disturb, and
// a stale conversation directory.
//
// Threading: runs on the connection's task; events of one connection one at
// a time. Lock order: the shared lock, then the preference lock (only to copy
// them). The notifier's locks are never taken while the shared lock is held.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "core/time.hpp"
#include "live/event_effects.hpp"

namespace zelvane::shell {
class State;
}

namespace zelvane::live {

// A notification handed to the notifier, kept so later read and delete
// events can withdraw it.
struct ShownTag {
  std::string tag;
  std::string message_id;  // chat: the message id; else empty
  std::int64_t seq = 0;    // chat: the message's sequence number; else 0
  bool operator==(const ShownTag&) const = default;
};

inline constexpr std::size_t kMaxShownTags = 512;

// The members of the connection's shared state that dispatch reads and
// changes; every pointer refers into that state and is guarded by `shared`.
struct DispatchContext {
  std::mutex* shared = nullptr;
  ServerPrefs* server_prefs = nullptr;
  bool* dnd = nullptr;
  ConvMap* conversations = nullptr;
  std::optional<core::SteadyTime>* conv_fetched_at = nullptr;
  std::deque<ShownTag>* shown = nullptr;

  std::mutex* notif_prefs_mu = nullptr;
  core::NotifPrefs* notif_prefs = nullptr;

  std::string user_id;
  core::Lang lang = core::Lang::En;
  std::optional<bool> managed_previews;
  std::optional<std::filesystem::path> avatar_dir;
  shell::State* app = nullptr;
  const core::Clock* clock = nullptr;  // null: the system clock

  // The connection's cursor store (force is false here).
  std::function<void(std::int64_t cursor)> note_event_cursor;
  // The photo cache's freshness test and its fetch task, which shows the
  // notification once the photo is known (or known to be absent).
  std::function<bool(const std::filesystem::path&)> is_fresh_file;
  std::function<void(const std::string& user_id, Notification n, std::string dedup_key, NotifMeta meta)>
      fetch_sender_photo;
};

// True when at least one RefreshBadges effect was carried out.
bool dispatch_event(const DispatchContext& ctx, std::string_view type, const Json& payload, bool catch_up);

// The main window exists, is visible, focused and not minimised.
bool main_window_focused(shell::State& state);

}  // namespace zelvane::live
