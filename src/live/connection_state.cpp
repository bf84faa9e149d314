#include "live/connection_state.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "live/bg_shared.hpp"
#include "live/session_handle.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "tray/tray_api.hpp"

namespace zelvane::live {

std::string_view desktop_state_name(shell::DesktopState s) { return shell::desktop_state_text(s); }

namespace {

// Only the live lines change with the connection: a rebuilt menu would give
// every entry a new id under a panel that has the menu open.
void announce(shell::State& state, shell::DesktopState s) {
  if (s == shell::DesktopState::Connected) state.session_expired_notified.store(false);
  state.tray_api().refresh_status();
  (void)emit_desktop_state(state, s);
}

}  // namespace

void set_connection_state(shell::State& state, shell::DesktopState s) {
  state.conn_state.set(s);
  announce(state, s);
}

bool set_session_connection_state(shell::State& state, const BgShared& bg, shell::DesktopState s) {
  // Decided and stored under the session lock, where a new session stores
  // its handle: a replaced task's late report can never land after the
  // reports of the session that replaced it.
  const bool stored = state.session.with([&](const std::shared_ptr<shell::SessionHandle>& current) {
    if (current && current->bg.get() != &bg) return false;
    state.conn_state.set(s);
    return true;
  });
  if (stored) announce(state, s);
  return stored;
}

core::Status emit_desktop_state(shell::State& state, shell::DesktopState s) {
  webshell::Shell* shell = state.shell;
  if (shell == nullptr) return {};  // no window shell (tests, early start): nothing to tell
  const std::string payload = nlohmann::json(std::string(desktop_state_name(s))).dump();
  if (!runtime::ui::post([shell, payload] { shell->emit_all(kDesktopStateEvent, payload); })) {
    return core::fail("window shell closed");
  }
  return {};
}

void note_event_cursor(BgShared& bg, std::int64_t cursor, bool force) {
  std::lock_guard lock(bg.mu);
  auto& st = bg.shared;
  // While a catch-up backlog is still unfetched, only the catch-up (forced)
  // may move the cursor; a live event's cursor would skip the backlog.
  const bool may_raise = force || !st.backlog_pending;
  if (may_raise && cursor > st.cursor_seen) st.cursor_seen = cursor;
  // The difference can exceed the range for extreme cursors; compare safely.
  const bool far_behind =
      st.cursor_seen > st.cursor_written &&
      static_cast<std::uint64_t>(st.cursor_seen) - static_cast<std::uint64_t>(st.cursor_written) >= 20;
  if (force || far_behind) {
    st.cursor_written = st.cursor_seen;
    save_event_cursor(bg.cursor_path, bg.user_id, st.cursor_seen);
  }
}

void save_event_cursor(const std::filesystem::path& path, std::string_view user_id, std::int64_t cursor) {
  nlohmann::ordered_json j;
  j["cursor"] = cursor;
  j["user"] = std::string(user_id);
  (void)core::write_atomic(path, core::json::dump_compact(j), false);
}

std::int64_t read_event_cursor(const std::filesystem::path& path, std::string_view user_id) {
  auto text = core::read_regular_file(path, core::kMaxSmallFileBytes);
  if (!text) return 0;
  auto value = core::json::parse(*text);
  if (!value || !value->is_object()) return 0;
  const auto user = value->find("user");
  const auto cursor = value->find("cursor");
  if (user == value->end() || !user->is_string() || user->get_ref<const std::string&>() != user_id) return 0;
  if (cursor == value->end()) return 0;
  if (cursor->is_number_integer() && !cursor->is_number_unsigned()) return cursor->get<std::int64_t>();
  if (cursor->is_number_unsigned()) {
    const auto u = cursor->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return 0;
}

std::uint32_t jitter_nanos(core::SysTime now) {
  const auto ns = now.time_since_epoch().count();
  if (ns < 0) return 7;
  return static_cast<std::uint32_t>(ns % 1'000'000'000);
}

std::uint32_t jitter_nanos() {
  return jitter_nanos(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::chrono::milliseconds backoff_delay(std::uint32_t failures, std::uint32_t jitter) {
  const std::uint64_t base = std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(failures, 5), 30);
  return std::chrono::milliseconds(base * 1000 + jitter % (base * 200 + 1));
}

}  // namespace zelvane::live
