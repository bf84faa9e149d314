#pragma once
// What the live subsystem (background connection and desktop notifications)
// offers the rest of the program.
//
// Threading: any thread. Session start and stop are called by the shell's
// session code; notices may come from workers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "live/notification.hpp"
#include "net/tarsel.hpp"

namespace zelvane::shell {
struct SessionHandle;
struct SessionStart;
}  // namespace zelvane::shell

namespace zelvane::live {

class LiveApi {
 public:
  virtual ~LiveApi() = default;

  // The desktop notifier, made once at set-up without waiting: it asks the
  // notification service for its capabilities on a thread of its own.
  virtual void create_notifier() = 0;
  // What the notifier can do; none without a notifier, and no actions until
  // the notification service has answered.
  virtual std::optional<NotifierCaps> notifier_capabilities() = 0;
  virtual void set_notifier_icon(std::optional<std::filesystem::path> icon) = 0;
  // A notice of the program itself (tag, title, body).
  virtual void notify_system(const std::string& tag, const std::string& title, const std::string& body) = 0;
  // The web application's notification (already cut); an error text when no
  // notifier exists.
  virtual core::Status show_web_notification(const std::string& tag, const std::string& title,
                                             const std::string& body) = 0;
  // Declines an incoming call with the running session (nothing without one).
  virtual void decline_call(const std::string& call_id) = 0;

  // The live half of a session: its record and handle, the background task,
  // the stop signal.
  virtual std::shared_ptr<shell::SessionHandle> make_session(const shell::SessionStart& start) = 0;
  virtual void spawn_session(const std::shared_ptr<shell::SessionHandle>& handle) = 0;
  virtual void signal_session_stop(shell::SessionHandle& handle) = 0;
  // The running session's Tarsel access, or none.
  virtual std::optional<net::TarselSession> tarsel_snapshot() = 0;
  // The desktop notification switches changed: the running session's own
  // copy follows (nothing without a session).
  virtual void set_session_notif_prefs(const core::NotifPrefs& prefs) = 0;
  // After the session's stop: waits at most `limit` until every background
  // connection has ended (closing frame sent, cursor saved); false when one
  // still runs. On the main thread it keeps serving hand-offs while it waits.
  virtual bool wait_stopped(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

}  // namespace zelvane::live
