#pragma once
// The Tarsel windows: "main" and the extra windows "w1", "w2", ..., all built
// by build_main_window with the navigation, new-window, page-load and
// download handlers attached.
//
// Threading: every function may be called from any thread; window work runs
// on the main thread (a worker waits for it). No lock of State is held while
// waiting.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/url.hpp"

namespace zelvane::webshell {
class Window;
}  // namespace zelvane::webshell

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::windows {

inline constexpr const char* kMainLabel = "main";

// A text written as a JSON string literal, for scripts evaluated in pages.
std::string json_string(std::string_view text);

// Main thread only. One Tarsel window at url (a local page or a Tarsel address).
// opened_by_user: the user's act opened it for url (WindowOptions).
core::Result<webshell::Window*> build_main_window(shell::State& state, std::string_view label, std::string_view url,
                                                  bool opened_by_user = false);

// Brings the main window forward, building it on the start (or connect) page
// when it does not exist. Never fails.
void show_main_window(shell::State& state);

// What open_tarsel_window answers when the bound on extra windows refuses one.
inline constexpr const char* kTooManyWindows = "too-many-windows";

// Body of `open_window` and of the deep links that ask for a window: an extra
// window at the server address followed by the route, within the bound on
// extra windows (paced unless `by_user`: the user clicked for it). Errors:
// "invalid path", "no server", the parser's text, kTooManyWindows, the
// shell's text.
core::Status open_tarsel_window(shell::State& state, std::string_view route, bool by_user);

// Main thread only. Whether a page may have one more extra window now, the
// user having asked for it (a click) or not: the extra windows open at once
// are capped and the unasked ones paced (WindowBudget). The user's window
// takes a turn of the acts' pace (SpendLedger); past it, it is paced as
// nobody's. A refusal is counted there, and the user whose window the cap
// refused is told why none came; the caller opens nothing. as_user, when
// given, tells whether it was admitted as the user's.
bool admit_extra_window(shell::State& state, bool by_user, bool* as_user = nullptr);

// An extra window at a Tarsel URL, one that admit_extra_window let through;
// a resource address is remembered in extra_windows so the page-load handler
// leaves that window alone. by_user: admitted as the user's; its first
// download is the user's too.
void open_extra_window(shell::State& state, const core::Url& url, bool by_user = false);

// Queues open_extra_window for the main loop: the handlers that ask for it run
// inside WebKit's signals, where building a window is not wanted.
void open_extra_window_task(shell::State& state, core::Url url, bool by_user = false);

// Sends a window that started loading a resource back to its last page (or
// the server's home) and opens the resource in an extra window. Queued.
void reopen_in_extra_window(shell::State& state, std::string label, std::optional<std::string> last, core::Url url,
                            bool by_user = false);

}  // namespace zelvane::windows
