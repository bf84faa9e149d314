#include "windows/window_events.hpp"

#include "core/i18n.hpp"
#include "windows/memory_saver.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows.hpp"
#include "windows/windows_subsystem.hpp"
#include "live/live_api.hpp"
#include "control/control_api.hpp"

namespace zelvane::windows {

namespace {

constexpr std::string_view kControlBanner = "control-banner";
constexpr std::string_view kSharePanel = "share-panel";

void forget_window(shell::State& state, const std::string& label) {
  if (label != kSharePanel) {
    if (auto target = state.control().share_panel_target(); target && *target == label) state.control().close_share_panel();
  }
  // The window remote control runs for is gone: nobody can send its input or
  // hear its end any more, so control ends as when that window navigates away.
  if (auto window = state.control().active_control_window(); window && *window == label) {
    state.control().stop_control("navigation");
  }
  state.meeting_windows.with([&](auto& set) { set.erase(label); });
  state.last_urls.with([&](auto& map) { map.erase(label); });
  state.extra_windows.with([&](auto& set) { set.erase(label); });
}

void hide_main_to_tray(shell::State& state, webshell::Window& main) {
  main.hide();
  const std::uint64_t generation = windows_of(state).main_window_generation().fetch_add(1) + 1;
  if (!state.still_running_shown.exchange(true)) {
    state.live().notify_system("hint", std::string(core::translate(state.lang, "still_running")),
                              std::string(core::translate(state.lang, "still_running_body")));
  }
  if (state.shell) state.shell->emit_all(kHiddenEvent, "null");
  if (state.memory_saver_enabled() && state.session.get()) spawn_memory_saver(state, generation);
}

}  // namespace

bool on_window_event(shell::State& state, webshell::Window& window, webshell::WindowEvent event) {
  const std::string& label = window.label();
  switch (event) {
    case webshell::WindowEvent::Destroyed:
      forget_window(state, label);
      return false;
    case webshell::WindowEvent::CloseRequested:
      if (label == kControlBanner) {
        state.control().stop_control("banner");
        return false;
      }
      if (label == kMainLabel) {
        hide_main_to_tray(state, window);
        return true;
      }
      return false;
    default:
      return false;
  }
}

void on_shortcut(shell::State& state, std::string_view shortcut, bool pressed) {
  if (!pressed) return;
  if (shortcut == kStopControlShortcut) {
    state.control().stop_control("hotkey");
    return;
  }
  (void)runtime::ui::call([&state] {
    webshell::Window* main = state.shell ? state.shell->find(kMainLabel) : nullptr;
    // The shortcut's own key grab takes GTK's active flag away while it is
    // held: the server's focus tells whether the user looks at the window.
    if (!main || !main->is_visible() || !main->has_input_focus()) {
      show_main_window(state);
    } else {
      main->hide();  // no notice, no event, no memory saver
    }
  });
}

}  // namespace zelvane::windows
