#pragma once
// What the program does with window events and global shortcuts: closing the
// main window keeps the program in the tray, a destroyed window's traces leave
// State, and the shortcut brings up or hides the main window.
//
// Threading: on_window_event runs on the main thread (the shell's callback);
// on_shortcut may be called from any thread.

#include <string_view>

#include "webshell/shell.hpp"

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::windows {

inline constexpr std::string_view kStopControlShortcut = "CommandOrControl+Alt+Shift+X";
inline constexpr std::string_view kMainWindowShortcut = "CommandOrControl+Shift+H";
inline constexpr std::string_view kHiddenEvent = "zelvane://hidden";

// The shell's window-event handler; true keeps a window whose close was asked.
// Wire it as: config.on_window_event = [&state](webshell::Window& w, WindowEvent e) {
//   return on_window_event(state, w, e); };
bool on_window_event(shell::State& state, webshell::Window& window, webshell::WindowEvent event);

void on_shortcut(shell::State& state, std::string_view shortcut, bool pressed);

}  // namespace zelvane::windows
