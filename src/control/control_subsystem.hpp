#pragma once
// Remote control and the share panel as the program runs them: the state
// objects, the teardown of a session (banner, stop shortcut, stop event),
// the consent flow of control_begin, and the share panel's window.
//
// Threading: the ControlApi hooks and the main-thread command bodies run on
// the main thread (stop_control posts itself there when called elsewhere).
// begin() and open_panel() run on the blocking pool: they wait for the main
// thread (window queries, the dialog's answer) holding no lock.
// remote_input() runs on any thread and never waits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/control.hpp"
#include "control/control_api.hpp"
#include "control/injector.hpp"
#include "control/share_panel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sleeper.hpp"
#include "core/time.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::webshell {
class GlobalShortcuts;
}  // namespace zelvane::webshell

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::control {

inline constexpr std::string_view kStopShortcut = "CommandOrControl+Alt+Shift+X";
inline constexpr std::string_view kStopShortcutShown = "Ctrl+Alt+Shift+X";
inline constexpr std::string_view kBannerLabel = "control-banner";
inline constexpr std::string_view kControlStopEvent = "zelvane://control-stop";

struct DisplaySupport {
  bool supported = true;
  std::optional<std::string> reason;  // "wayland", or "display" when no X display opens
};
// From the session environment alone: XDG_SESSION_TYPE "wayland" in any ASCII
// case (valid UTF-8 only), or WAYLAND_DISPLAY set without DISPLAY.
DisplaySupport session_support(const char* xdg_session_type, const char* wayland_display, const char* display);

struct BeginArgs {
  std::string controller;
  std::string name;
  std::string kind;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ControlSubsystem final : public ControlApi {
 public:
  struct Options {
    const core::Clock* clock = nullptr;      // default: the system clock
    core::Sleeper* sleeper = nullptr;        // default: the steady sleeper
    FacilityOpener opener;                   // default: XTEST on $DISPLAY
    std::function<bool()> display_probe;     // default: x_display_usable
  };
  ControlSubsystem(shell::State& state, runtime::Runtime& runtime, webshell::GlobalShortcuts* shortcuts);
  ControlSubsystem(shell::State& state, runtime::Runtime& runtime, webshell::GlobalShortcuts* shortcuts,
                   Options options);
  ~ControlSubsystem() override;

  // ControlApi (main thread).
  std::optional<std::string> active_control_window() override;
  void stop_control(const std::string& reason) override;
  std::optional<std::string> share_panel_target() override;
  void close_share_panel() override;

  // Remote control's page commands.
  DisplaySupport display_support();
  core::json::Value status();
  core::Result<bool> begin(const std::string& window, BeginArgs args);
  void end();
  void stop_from(const std::string& caller);
  core::Result<core::json::Value> remote_input(const std::string& caller, const std::string& controller,
                                               const core::json::Value& ev);

  // The share panel's page commands.
  core::Status open_panel(const std::string& caller, const core::json::Value& payload);
  core::Status update_panel(const std::string& caller, const core::json::Value& payload);
  void close_panel(const std::string& caller);
  core::json::Value panel_state(const std::string& caller);
  core::Status resize_panel(const std::string& caller, double width, double height);
  core::Status panel_action(const std::string& caller, const std::string& action,
                            const std::optional<std::string>& emoji);

  Control& control() { return *control_; }
  SharePanel& panel() { return *panel_; }

 private:
  void close_control_banner();
  bool stop_hotkey_registered();
  void emit_control_stop(const std::string& window, std::string_view reason);
  // Banner gone, shortcut off, stop event, log line: on the main thread.
  void end_ui(const ControlSession& session, std::string_view reason, bool idle_log);
  void show_banner(const ControlSession& session);
  void register_stop_shortcut();
  void post_panel_message(const std::string& window, const core::json::Value& message);
  void on_panel_destroyed();

  shell::State& state_;
  runtime::Runtime& runtime_;
  webshell::GlobalShortcuts* shortcuts_;
  core::Sleeper& sleeper_;
  std::function<bool()> probe_;
  std::atomic<int> display_ok_{-1};  // -1 not yet probed
  std::atomic<bool> asking_{false};  // a consent dialog is open
  std::uint64_t banner_generation_ = 0;  // main thread only
  std::shared_ptr<Control> control_;
  std::shared_ptr<SharePanel> panel_;
};

}  // namespace zelvane::control
