#pragma once
// The context of one session's background connection (BgShared) and its
// locked mutable part (BgState), shared by the background task, event
// dispatch, the fetches, the cursor and the sender-photo task.
//
// Threading: every BgShared field is fixed for the session's life except
// `notif_prefs` and `shared`, which are locked. The BgState mutex is held
// only for a few reads or writes, never across a network wait.

#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "live/conversations.hpp"
#include "live/dispatch.hpp"
#include "live/server_prefs.hpp"
#include "live/stop_cell.hpp"
#include "net/tarsel.hpp"
#include "shell/locked.hpp"

namespace zelvane::core {
class Sleeper;
}
namespace zelvane::shell {
class State;
}

namespace zelvane::live {

struct BgShared;

// Event dispatch, filled by the notification subsystem: the event type, the
// JSON value (a live event's payload, or a whole catch-up item) and the
// catch-up flag. Returns true when a badge refresh is wanted. Runs on the
// background task; it must not wait on the network (spawn work instead).
using DispatchEventHook =
    std::function<bool(BgShared& bg, std::string_view type, const nlohmann::ordered_json& value, bool catch_up)>;
// Badge refresh, filled by the badge subsystem: runs its requests and calls
// done once (from any thread) when finished.
using RefreshBadgesHook = std::function<void(std::shared_ptr<BgShared> bg, std::function<void()> done)>;
// A system notice (tag, title, body), filled by the notifier subsystem.
using NotifySystemHook = std::function<void(std::string_view tag, std::string title, std::string body)>;
// Evaluates a script in the main window's page; empty: the window shell's
// eval on the main thread.
using EvalMainHook = std::function<void(std::string script)>;

struct BgHooks {
  DispatchEventHook dispatch_event;
  RefreshBadgesHook refresh_badges;
  NotifySystemHook notify_system;
  EvalMainHook eval_main;
};

// The process-wide hooks that start_background copies into each session;
// set at set-up by the program's wiring.
BgHooks default_bg_hooks();
void set_default_bg_hooks(BgHooks hooks);

// Time, sleeping and randomness of the background task, injectable so that a
// test of a 100 s silence runs in milliseconds.
struct BgEnv {
  core::Clock* clock = nullptr;      // null: the system clock
  core::Sleeper* sleeper = nullptr;  // null: real steady timers
  std::function<std::uint32_t()> jitter;  // empty: jitter_nanos
  std::chrono::nanoseconds tick = std::chrono::seconds(5);
  // Every request of the task (upgrade, catch-up pages, fetches) ends after
  // this, below the sleep check's 30 s.
  std::chrono::nanoseconds request_limit = std::chrono::seconds(20);

  core::Clock& clock_ref() const;
};

struct BgState {
  // Server notification preferences and the user's do-not-disturb flag.
  ServerPrefs server_prefs;
  bool dnd = false;
  // Conversation directory.
  ConvMap conversations;
  std::optional<core::SteadyTime> conv_fetched_at;
  // Event cursor.
  std::int64_t cursor_seen = 0;
  std::int64_t cursor_written = 0;
  // Set while a catch-up stopped at its page limit with more to fetch: live
  // cursors must then not move past the unfetched backlog.
  bool backlog_pending = false;
  // Notifications event dispatch has shown, newest last (at most
  // kMaxShownTags), so read and delete events can withdraw them.
  std::deque<ShownTag> shown;
};

struct BgShared {
  net::TarselSession tarsel;
  std::string server;  // the address as the session start got it: the token store's key
  std::string user_id;
  std::filesystem::path cursor_path;
  std::optional<std::filesystem::path> avatar_dir;
  net::HttpClientPtr ws_client;  // HTTP/1.1 only; its settings drive the WebSocket
  std::shared_ptr<shell::Locked<core::NotifPrefs>> notif_prefs;
  shell::State* app = nullptr;  // lives for the whole process
  std::optional<bool> managed_previews;
  core::Lang lang = core::Lang::Tr;

  BgHooks hooks;
  BgEnv env;
  std::shared_ptr<StopCell> stop;  // the session's stop cell (shared with SessionHandle)

  mutable std::mutex mu;  // guards `shared`
  BgState shared;

  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mu);
    return std::forward<F>(f)(shared);
  }
};

}  // namespace zelvane::live
