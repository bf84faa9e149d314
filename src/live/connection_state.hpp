#pragma once
// The connection state as the pages and the tray see it, the event cursor of
// the signed-in account (in memory and in its file), and the cheap jitter.
//
// Threading: any thread. set_connection_state hands the event to the main
// thread and never waits for it; note_event_cursor writes the file under the
// BgState lock so two writers never interleave.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "shell/desktop_state.hpp"

namespace zelvane::shell {
class State;
}

namespace zelvane::live {

struct BgShared;

inline constexpr std::string_view kDesktopStateEvent = "zelvane://desktop-state";

std::string_view desktop_state_name(shell::DesktopState s);

// Stores, clears the session-expired flag when connected, refreshes the
// tray's status and emits "zelvane://desktop-state" — also without a change.
void set_connection_state(shell::State& state, shell::DesktopState s);
// set_connection_state for the task of the session `bg`: does nothing and
// answers false once another session has replaced it (State::session holds
// another handle). A stopped session whose place is empty still reports.
bool set_session_connection_state(shell::State& state, const BgShared& bg, shell::DesktopState s);
// Posts the event with the name as a JSON string to every window.
core::Status emit_desktop_state(shell::State& state, shell::DesktopState s);

// Raises cursor_seen; writes the file when forced or 20 behind.
void note_event_cursor(BgShared& bg, std::int64_t cursor, bool force);
// {"cursor":N,"user":"id"} through write_atomic, no backup; failures ignored.
void save_event_cursor(const std::filesystem::path& path, std::string_view user_id, std::int64_t cursor);
// The stored cursor when the file is this user's and holds a signed 64-bit
// integer; 0 otherwise.
std::int64_t read_event_cursor(const std::filesystem::path& path, std::string_view user_id);

// Nanoseconds within the current second of the wall clock; 7 before 1970.
std::uint32_t jitter_nanos(core::SysTime now);
std::uint32_t jitter_nanos();

// Back-off before the next attempt after `failures` failed ones:
// base = min(2^min(n,5), 30) s, plus (jitter mod (base*200+1)) ms.
std::chrono::milliseconds backoff_delay(std::uint32_t failures, std::uint32_t jitter);

}  // namespace zelvane::live
