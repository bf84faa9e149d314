#pragma once
// The remote-control state: at most one granted session, the channel to the
// input worker and the session counter; the checks of remote_input and the
// idle test of the watchdog.
//
// Threading: any thread. The session lock and the channel's input lock are
// never held together: every operation copies or takes what it needs from
// the session, unlocks, and only then sends to the worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "control/input_worker.hpp"
#include "control/records.hpp"
#include "core/i18n.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace zelvane::control {

inline constexpr std::chrono::seconds kIdleLimit{600};

// What remote_input answers. Unparseable is the lower-case "invalid"; the
// others are the refusal texts of their names.
enum class InputAnswer { Accepted, Unparseable, Inactive, Controller, Expired, Invalid };
std::string_view input_answer_text(InputAnswer a);

class Control {
 public:
  Control(core::Lang lang, const core::Clock& clock, FacilityOpener opener);

  const core::Lang lang;

  std::optional<ControlSession> active_session() const;
  // Empties the slot; a session that was there gets a final Release.
  std::optional<ControlSession> take_session();
  // A fresh session id (fetch-and-add from 1).
  std::uint64_t next_session_id() { return next_id_.fetch_add(1); }
  // Puts the session in place; the one it replaces gets a final Release and
  // is answered.
  std::optional<ControlSession> grant(ControlSession session);

  struct InputOutcome {
    InputAnswer answer = InputAnswer::Accepted;
    std::optional<ControlSession> expired;  // the session this call ended
  };
  // remote_input: only the window that began the session may send; input
  // accepted while a consent dialog is open is not injected.
  InputOutcome remote_input(const std::string& caller_window, const std::string& controller,
                            const core::json::Value& ev);

  enum class IdleCheck { Gone, Running, Ended };
  // The watchdog's step: takes the session when it is still `id` and has had
  // no input for 600 s or more.
  std::pair<IdleCheck, std::optional<ControlSession>> take_if_idle(std::uint64_t id);

  InputChannel& input() { return input_; }
  const core::Clock& clock() const { return clock_; }

 private:
  void send_release(std::uint64_t session);

  const core::Clock& clock_;
  mutable std::mutex session_mu_;
  std::optional<ControlSession> session_;
  std::atomic<std::uint64_t> next_id_{1};
  InputChannel input_;
};

// Drops control characters (U+0000..U+001F, U+007F..U+009F), keeps the first
// `limit` characters, then trims Unicode white space at both ends.
std::string sanitize_display_text(std::string_view text, std::size_t limit);

}  // namespace zelvane::control
