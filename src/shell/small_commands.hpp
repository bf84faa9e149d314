#pragma once
// The small page commands: the web application's notification, closing an
// extra window, the unread badge, the document picker, extra windows and
// external links, the active-meeting flag, About, the log folder, the idle
// time and the folder picker.
//
// Threading: main thread (the dispatcher runs them there), except
// pick_folder, whose completion runs on the main thread once the user chose.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zelvane::shell {

class State;

// Only extra Tarsel windows ("w…") may close themselves: "main window".
core::Status close_window(State& state, std::string_view label);


// Only http(s) with a host and no credentials, or a meeting scheme, leave the
// application; anything else is "unsupported url".
core::Status open_external(State& state, std::string_view url);

void set_meeting_active(State& state, std::string_view label, bool active);
core::json::Value get_about(State& state);
core::Status open_log_folder_impl(State& state);
core::Status open_log_folder(State& state);
core::json::Value os_idle_seconds();

// The chosen folder's path, none when cancelled, "channel closed" when the
// picker went away without an answer.
void pick_folder(State& state, std::function<void(core::Result<std::optional<std::string>>)> done);

}  // namespace zelvane::shell
