/*
 * Forwards most calls of WindowsApi to the free functions of the windows' own files, passing along
 * the State, and registers the commands that pages call. Questions of pace are settled here from
 * the ledger and budgets the object holds; windows_of gives the free functions a way back to that
 * same object through the State. State::connect must therefore have been given a WindowsSubsystem
 * before such a function runs. Where a method looks up a window itself, it does so inside
 * runtime::ui::call, on the main thread.
 */
#include "windows/windows_subsystem.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "runtime/ui.hpp"
#include "shell/dispatcher.hpp"
#include "shell/small_commands.hpp"
#include "shell/state.hpp"
#include "webshell/shell.hpp"
#include "windows/call_window.hpp"
#include "windows/links.hpp"
#include "windows/navigation.hpp"
#include "windows/window_events.hpp"
#include "windows/windows.hpp"

namespace zelvane::windows {

// The cast is on a reference, so a State connected to some other WindowsApi implementation makes
// it throw std::bad_cast rather than yield null.
WindowsSubsystem& windows_of(shell::State& state) { return dynamic_cast<WindowsSubsystem&>(state.windows()); }

core::Status WindowsSubsystem::build_main_window(const std::string& url) {
  auto built = windows::build_main_window(state_, kMainLabel, url);
  if (!built) return std::unexpected(built.error());
  return {};
}

void WindowsSubsystem::show_main_window() { windows::show_main_window(state_); }

bool WindowsSubsystem::main_window_focused() {
  // The lookup and the checks share one call, so the pointer from find is never used outside the
  // main thread.
  auto focused = runtime::ui::call([this] {
    webshell::Window* main = state_.shell ? state_.shell->find(kMainLabel) : nullptr;
    if (!main || !main->is_visible() || !main->is_active()) return false;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main->gtk_window()));
    // A window without a GdkWindow has no state to read and counts as not minimised; the checks
    // above have already found it visible and active.
    return gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  });
  // An empty result, when the call brought back no answer, counts as not focused.
  return focused && *focused;
}

void WindowsSubsystem::navigate_main(const std::string& route) { windows::navigate_main(state_, route); }

// take_act is evaluated only when by_user is true, so a page's own request never uses up a turn of
// the user's acts. With by_user true and no act left, pace gets false, just as for a script. A
// refusal returns before the address is handed on.
core::Status WindowsSubsystem::open_in_browser(const std::string& url, bool by_user) {
  // The user's act takes a turn of the acts' pace; past it, the hand-out
  // counts as nobody's.
  if (!hand_outs_.pace(by_user && ledger_.take_act())) return core::fail(kTooManyWindows);
  return windows::open_in_browser(url);
}

// Draws on the same budget_ that window_budget() gives out, so these windows and the pages' extra
// windows share one pace.
bool WindowsSubsystem::pace_unasked_window() { return budget_.pace(false); }

bool WindowsSubsystem::spend(webshell::Spend what, bool by_user) {
  // Whatever is not Print is booked as Download, so a further Spend value would need a case of its
  // own here.
  return ledger_.spend(what == webshell::Spend::Print ? Spent::Print : Spent::Download, by_user);
}

void WindowsSubsystem::open_quick_reply_window(const std::string& tag, const std::string& title,
                                               const std::string& body) {
  windows::open_quick_reply_window(state_, tag, title, body);
}

void WindowsSubsystem::close_quick_reply_window() {
  (void)runtime::ui::call([this] {
    if (!state_.shell) return;
    // With no shell or no such window there is nothing to close, and the call ends quietly.
    if (webshell::Window* w = state_.shell->find(kQuickReplyLabel)) w->close();
  });
}

// The interface returns nothing, so the status ends here; the show_call_window command is the way
// that passes an error to its caller.
void WindowsSubsystem::open_call_window(const CallInfo& info) { (void)windows::open_call_window(state_, info); }

void WindowsSubsystem::close_call_window(const std::string& call_id) { close_call_window_by_id(state_, call_id); }

void WindowsSubsystem::deliver_call_action(const std::string& call_id, const std::string& action) {
  windows::deliver_call_action(state_, call_id, action);
}

void WindowsSubsystem::on_deep_link(const std::string& payload) { windows::on_deep_link(state_, payload); }

// The start-up arguments and the tray: the user's own.
void WindowsSubsystem::handle_deep_link(const std::string& url) { windows::handle_deep_link(state_, url, true); }

void WindowsSubsystem::on_second_instance(std::vector<std::string> args, std::string cwd) {
  windows::on_second_instance(state_, args, cwd);
}

bool WindowsSubsystem::on_window_event(webshell::Window& window, webshell::WindowEvent event) {
  return windows::on_window_event(state_, window, event);
}

void WindowsSubsystem::on_shortcut(const std::string& accelerator, bool pressed) {
  windows::on_shortcut(state_, accelerator, pressed);
}

core::Status register_window_commands(shell::CommandDispatcher& d) {
  // The array is filled in order before any result is looked at. If open_window failed to
  // register, close_window and the later ones would still be tried, and the loop below would
  // return the first error.
  const core::Status results[] = {
      d.register_body("show_call_window",
                      [](const shell::Call& c) -> shell::Outcome {
                        // A malformed info is answered with an error naming the command and the
                        // argument, before any window is touched.
                        auto info = core::json::from_value<CallInfo>(c.args.object("info"));
                        if (!info) return core::fail(shell::invalid_args_text(c.command, "info", info.error().message));
                        return shell::null_or_error(show_call_window(*c.state, *info));
                      }),
      d.register_body("close_call_window",
                      [](const shell::Call& c) -> shell::Outcome {
                        close_call_window(*c.state, c.args.str("callId"));
                        return core::json::Value(nullptr);
                      }),
      d.register_async("call_action",
                       [](std::shared_ptr<const shell::Call> c, shell::Done done) {
                         // The handler returns without an answer; done moves into the callback
                         // given to call_action, which answers the page later.
                         call_action(*c->state, c->args.str("callId"), c->args.str("action"),
                                     shell::answer_null(std::move(done)));
                       }),
      // A command carries no word of a click: the page's windows are paced.
      d.register_body("open_window",
                      [](const shell::Call& c) { return shell::null_or_error(open_tarsel_window(*c.state, c.args.str("path"), false)); }),
      d.register_body("close_window",
                      [](const shell::Call& c) { return shell::null_or_error(close_window(*c.state, c.caller.label)); }),
      d.register_body("open_external",
                      [](const shell::Call& c) { return shell::null_or_error(open_external(*c.state, c.args.str("url"))); }),
      d.register_body("set_meeting_active",
                      [](const shell::Call& c) -> shell::Outcome {
                        // The label comes from the caller, not from the arguments, so a page sets
                        // this for its own window only.
                        set_meeting_active(*c.state, c.caller.label, c.args.boolean("active"));
                        return core::json::Value(nullptr);
                      }),
  };
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace zelvane::windows
