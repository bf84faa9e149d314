/*
 * Holds at most one remote control session and decides whether an input event may reach the
 * desktop. The session is swapped in or out under session_mu_, and the release for the old
 * session's id is sent after unlocking. Input is matched against the session's window and
 * controller, then forwarded with its monitor and id.
 */
#include "control/control.hpp"

namespace zelvane::control {

std::string_view input_answer_text(InputAnswer a) {
  switch (a) {
    case InputAnswer::Accepted: return "";
    case InputAnswer::Unparseable: return "invalid";
    case InputAnswer::Inactive: return "Inactive";
    case InputAnswer::Controller: return "Controller";
    case InputAnswer::Expired: return "Expired";
    case InputAnswer::Invalid: return "Invalid";
  }
  return "invalid";
}

Control::Control(core::Lang lang_, const core::Clock& clock, FacilityOpener opener)
    : lang(lang_), clock_(clock), input_(std::move(opener)) {}

std::optional<ControlSession> Control::active_session() const {
  std::lock_guard lock(session_mu_);
  return session_;
}

void Control::send_release(std::uint64_t session) { input_.send(ReleaseCmd{session, true, {}}); }

std::optional<ControlSession> Control::take_session() {
  std::optional<ControlSession> taken;
  {
    std::lock_guard lock(session_mu_);
    taken.swap(session_);
  }
  if (taken) send_release(taken->id);
  return taken;
}

// Replaces whatever session is running and hands the old one back, empty if there was none, so the
// caller can tell who lost control.
std::optional<ControlSession> Control::grant(ControlSession session) {
  std::optional<ControlSession> previous;
  {
    std::lock_guard lock(session_mu_);
    previous = std::exchange(session_, std::move(session));
  }
  if (previous) send_release(previous->id);
  return previous;
}

Control::InputOutcome Control::remote_input(const std::string& caller_window, const std::string& controller,
                                            const core::json::Value& value) {
  auto ev = parse_ev(value);
  if (!ev) return {InputAnswer::Unparseable, std::nullopt};
  std::optional<InputCmd> cmd;
  std::optional<ControlSession> expired;
  {
    std::lock_guard lock(session_mu_);
    const auto now = clock_.steady_now();
    // Another window has no session to send to, whoever holds one elsewhere.
    if (!session_ || session_->window != caller_window) return {InputAnswer::Inactive, std::nullopt};
    if (session_->controller != controller) return {InputAnswer::Controller, std::nullopt};
    // Reaching kIdleLimit exactly already counts as expired. The late event is dropped and ends
    // the session instead of reviving it.
    if (now - session_->last_input >= kIdleLimit) {
      expired.swap(session_);
    } else {
      // Rejected before last_input is set, so invalid events cannot keep a session from going
      // idle.
      if (!ev_within_rules(*ev)) return {InputAnswer::Invalid, std::nullopt};
      session_->last_input = now;
      cmd = InputCmd{std::move(*ev), session_->monitor, session_->id};
    }
  }
  if (expired) {
    send_release(expired->id);
    return {InputAnswer::Expired, std::move(expired)};
  }
  // While the user is asked for consent nothing reaches the desktop.
  if (!input_.gate_closed()) input_.send(std::move(*cmd));
  // An event held back by the closed gate is also answered as accepted, and it has already
  // refreshed last_input.
  return {InputAnswer::Accepted, std::nullopt};
}

// The id ties the check to one session: if session 4 was replaced by 5, a check for 4 answers Gone
// and leaves 5 running.
std::pair<Control::IdleCheck, std::optional<ControlSession>> Control::take_if_idle(std::uint64_t id) {
  std::optional<ControlSession> taken;
  {
    std::lock_guard lock(session_mu_);
    if (!session_ || session_->id != id) return {IdleCheck::Gone, std::nullopt};
    if (clock_.steady_now() - session_->last_input < kIdleLimit) return {IdleCheck::Running, std::nullopt};
    taken.swap(session_);
  }
  send_release(taken->id);
  return {IdleCheck::Ended, std::move(taken)};
}

namespace {

bool is_control_char(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

struct Scalar {
  char32_t cp;
  std::string_view bytes;
};

// Scalars of valid UTF-8 (texts from the JSON reader are valid).
std::vector<Scalar> scalars(std::string_view s) {
  std::vector<Scalar> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    // The lead byte's payload bits come first, then six bits from each following byte: C3 A9 gives
    // 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, s.substr(i, len)});
    i += len;
  }
  return out;
}

}  // namespace

// The limit counts code points, not bytes, and control characters do not use it up. Trimming comes
// after the cut, so outer spaces do: " ab c" with limit 3 keeps " ab" and returns "ab".
std::string sanitize_display_text(std::string_view text, std::size_t limit) {
  std::vector<Scalar> kept;
  for (const auto& s : scalars(text)) {
    if (kept.size() >= limit) break;
    if (!is_control_char(s.cp)) kept.push_back(s);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && is_white_space(kept[b].cp)) ++b;
  while (e > b && is_white_space(kept[e - 1].cp)) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out += kept[i].bytes;
  return out;
}

}  // namespace zelvane::control
