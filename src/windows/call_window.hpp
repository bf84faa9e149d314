#pragma once
// The incoming-call windows ("call-<id>", call.html) and the quick-reply
// window ("quick-reply", reply.html), and the call action bridge to the
// Tarsel page in the main window.
//
// Threading: every function may be called from any thread; window work runs
// on the main thread (a worker waits for it, except for opening and closing
// call windows, which it only hands over). `done` callbacks run on the main
// thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "windows/call_info.hpp"

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::windows {

inline constexpr std::string_view kQuickReplyLabel = "quick-reply";

// The query of call.html (without "?") and the window's title.
std::string call_page_query(const CallInfo& info);
std::string call_window_title(const CallInfo& info);

// The logical area of a monitor: origin and size.
struct MonitorArea {
  int x = 0, y = 0, width = 0, height = 0;
};
// Near the monitor's bottom-right corner, on that monitor whatever its origin.
std::pair<int, int> call_window_position(const MonitorArea& monitor);

// The query of reply.html (without "?").
std::string quick_reply_query(std::string_view key, std::string_view title, std::string_view body,
                              std::string_view lang_code);

// Errors: "invalid call", or the window shell's text. Called off the main
// thread (a ring), it returns at once and the window is built on the main
// thread in its turn: at most one call window per main-loop turn and at most
// kMaxCallWindows at once (call_queue.hpp).
core::Status open_call_window(shell::State& state, const CallInfo& info);
// Also drops the ring when its window is still waiting to be built.
void close_call_window_by_id(shell::State& state, std::string_view call_id);
// Main thread: rings whose window waits to be built.
std::size_t waiting_call_windows();

// Hands "answer", "answer-video" or "decline" to the Tarsel page (or to the
// Tarsel itself when the page is not ready). done gets nothing, "invalid", or
// the text of a failed script evaluation (the call window then stays open).
void deliver_call_action(shell::State& state, std::string_view call_id, std::string_view action,
                         std::function<void(core::Status)> done = {});

void open_quick_reply_window(shell::State& state, std::string_view key, std::string_view title, std::string_view body);

// Command bodies (main thread; the dispatcher answers null on success).
core::Status show_call_window(shell::State& state, const CallInfo& info);
void close_call_window(shell::State& state, std::string_view call_id);
void call_action(shell::State& state, std::string_view call_id, std::string_view action,
                 std::function<void(core::Status)> done);

}  // namespace zelvane::windows
