#pragma once
// The windows subsystem as the rest of the program sees it (WindowsApi), and
// the page commands it owns.
//
// Threading: see WindowsApi; register_window_commands runs once at set-up.

#include <atomic>
#include <cstdint>

#include "core/error.hpp"
#include "core/time.hpp"
#include "windows/call_queue.hpp"
#include "windows/spend_ledger.hpp"
#include "windows/window_budget.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::shell {
class State;
class CommandDispatcher;
}  // namespace zelvane::shell

namespace zelvane::windows {

class WindowsSubsystem final : public WindowsApi {
 public:
  explicit WindowsSubsystem(shell::State& state, const core::Clock& clock = core::system_clock())
      : state_(state), ledger_(clock), budget_(clock), hand_outs_(clock, WindowLimits{.burst = 8}),
        calls_(clock, WindowLimits{.burst = kMaxCallWindows}) {}

  core::Status build_main_window(const std::string& url) override;
  void show_main_window() override;
  bool main_window_focused() override;
  void navigate_main(const std::string& route) override;
  core::Status open_in_browser(const std::string& url, bool by_user) override;
  bool pace_unasked_window() override;
  bool spend(webshell::Spend what, bool by_user) override;
  void open_quick_reply_window(const std::string& tag, const std::string& title, const std::string& body) override;
  void close_quick_reply_window() override;
  void open_call_window(const CallInfo& info) override;
  void close_call_window(const std::string& call_id) override;
  void deliver_call_action(const std::string& call_id, const std::string& action) override;
  void on_deep_link(const std::string& payload) override;
  void handle_deep_link(const std::string& url) override;
  void on_second_instance(std::vector<std::string> args, std::string cwd) override;
  bool on_window_event(webshell::Window& window, webshell::WindowEvent event) override;
  void on_shortcut(const std::string& accelerator, bool pressed) override;

  // Counts hides and showings of the main window, so a memory-saver timer can
  // tell whether the window was shown again since its hide.
  std::atomic<std::uint64_t>& main_window_generation() { return main_window_generation_; }

  // The pace of what the user's acts buy, and of downloads and print
  // dialogs nobody asked for.
  SpendLedger& ledger() { return ledger_; }
  // The bound on the extra windows that pages open.
  WindowBudget& window_budget() { return budget_; }
  // The pace of addresses handed to the system browser without a click. A
  // burst of its own, wider than the windows': a server may send a page on
  // through a few outside sites in a row.
  WindowBudget& hand_out_pace() { return hand_outs_; }
  // The pace of the call windows a page asks for.
  WindowBudget& call_pace() { return calls_; }

 private:
  shell::State& state_;
  std::atomic<std::uint64_t> main_window_generation_{0};
  SpendLedger ledger_;
  WindowBudget budget_;
  WindowBudget hand_outs_;
  WindowBudget calls_;
};

// The WindowsSubsystem connected to `state`; the windows' own functions run
// only where it is the one.
WindowsSubsystem& windows_of(shell::State& state);

// The call windows' commands, open_window, close_window, open_external and
// set_meeting_active.
core::Status register_window_commands(shell::CommandDispatcher& dispatcher);

}  // namespace zelvane::windows
