// Joins the windows subsystem (Tarsel windows, navigation, deep links, call
// and quick-reply windows, window events, memory saver, shortcut) to the
// running program: its functions fill the window hooks of State, and its
// command bodies go to the dispatcher.
//
// Threading: the wiring runs once on the main thread during set-up. Hooks
// that other subsystems call from worker threads (main_window_focused,
// open_call_window, close_call_window_by_id, navigate_main, ...) hand their
// window work to the main thread themselves.

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "shell/call_window.hpp"
#include "shell/dispatcher.hpp"
#include "shell/links.hpp"
#include "shell/navigation.hpp"
#include "shell/run.hpp"
#include "shell/shell.hpp"
#include "shell/state.hpp"
#include "shell/ui.hpp"
#include "shell/window_events.hpp"
#include "shell/windows.hpp"

namespace zelvane::app {

namespace {

using core::json::Value;
using shell::Call;
using shell::CommandDispatcher;
using shell::Done;
using shell::Outcome;
using shell::State;
using shell::Window;

Outcome null_or(const core::Status& status) {
  if (!status) return std::unexpected(status.error());
  return Value(nullptr);
}

void add(CommandDispatcher& d, std::string_view name, shell::SyncBody body) {
  if (auto st = d.register_body(name, std::move(body)); !st) log::warn(log::target::app, "{}", st.error().message);
}

shell::CallInfo to_call_info(const shell::CallWindowInfo& in) {
  shell::CallInfo out;
  out.call_id = in.call_id;
  out.caller = in.caller;
  out.video = in.video;
  out.waiting = in.waiting;
  out.labels = in.labels;
  if (!in.lang.empty()) out.lang = in.lang;
  out.ring = in.ring;
  return out;
}

// Visible, holding the keyboard focus and not minimised.
bool main_window_focused(State& state) {
  auto focused = shell::ui::call([&state] {
    Window* main = state.shell ? state.shell->find(shell::kMainLabel) : nullptr;
    if (!main || !main->is_visible() || !main->is_active()) return false;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main->gtk_window()));
    return gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  });
  return focused && *focused;
}

void close_quick_reply_window(State& state) {
  (void)shell::ui::call([&state] {
    if (!state.shell) return;
    if (Window* w = state.shell->find(shell::kQuickReplyLabel)) w->close();
  });
}

void fill_hooks(State& state) {
  State* s = &state;  // State lives until the process ends
  auto& h = state.hooks;
  h.build_main_window = [s](const std::string& url) -> core::Status {
    auto built = shell::build_main_window(*s, shell::kMainLabel, url);
    if (!built) return std::unexpected(built.error());
    return {};
  };
  h.show_main_window = [s] { shell::show_main_window(*s); };
  h.navigate_main = [s](const std::string& route) { shell::navigate_main(*s, route); };
  h.open_in_browser = [](const std::string& url) { (void)shell::open_in_browser(url); };
  h.main_window_focused = [s] { return main_window_focused(*s); };
  h.on_window_event = [s](Window& window, shell::WindowEvent event) {
    return shell::on_window_event(*s, window, event);
  };
  h.on_deep_link = [s](const std::string& payload) { shell::on_deep_link(*s, payload); };
  h.handle_deep_link = [s](const std::string& url) { shell::handle_deep_link(*s, url); };
  // The second start's link is followed here, so the deep-link facility is
  // not handed the same arguments again.
  h.on_second_instance = [s](std::vector<std::string> args, std::string cwd) {
    shell::on_second_instance(*s, args, cwd);
  };
  h.on_shortcut = [s](const std::string& accelerator, bool pressed) { shell::on_shortcut(*s, accelerator, pressed); };
  h.open_quick_reply_window = [s](const std::string& key, const std::string& title, const std::string& body) {
    shell::open_quick_reply_window(*s, key, title, body);
  };
  h.close_quick_reply_window = [s] { close_quick_reply_window(*s); };
  h.deliver_call_action = [s](const std::string& call_id, const std::string& action) {
    shell::deliver_call_action(*s, call_id, action);
  };
  h.open_call_window = [s](const shell::CallWindowInfo& info) { (void)shell::open_call_window(*s, to_call_info(info)); };
  h.close_call_window_by_id = [s](const std::string& call_id) { shell::close_call_window_by_id(*s, call_id); };
}

void register_commands(CommandDispatcher& d) {
  add(d, "show_call_window", [](const Call& c) -> Outcome {
    auto info = core::json::from_value<shell::CallInfo>(c.args.object("info"));
    if (!info) return core::fail(shell::invalid_args_text(c.command, "info", info.error().message));
    return null_or(shell::show_call_window(*c.state, *info));
  });
  add(d, "close_call_window", [](const Call& c) -> Outcome {
    shell::close_call_window(*c.state, c.args.str("callId"));
    return Value(nullptr);
  });
  if (auto st = d.register_async("call_action",
                                 [](std::shared_ptr<const Call> c, Done done) {
                                   shell::call_action(*c->state, c->args.str("callId"), c->args.str("action"),
                                                      [done = std::move(done)](core::Status outcome) { done(null_or(outcome)); });
                                 });
      !st) {
    log::warn(log::target::app, "{}", st.error().message);
  }
  // open_window is one of the small commands (accounts wiring); it reaches
  // open_tarsel_window itself.
}

void wire_windows(shell::AppParts& parts) {
  if (parts.dispatcher) register_commands(*parts.dispatcher);
  if (parts.state) fill_hooks(*parts.state);
}

[[maybe_unused]] const bool kWired = [] {
  shell::add_wiring(wire_windows);
  return true;
}();

}  // namespace

}  // namespace zelvane::app
