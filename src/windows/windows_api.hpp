#pragma once
// What the windows subsystem offers the rest of the program. The composition
// root hands one implementation to State::connect; nothing else reaches the
// windows except through this interface or the windows' own headers.
//
// Threading: build_main_window, on_window_event, on_shortcut, on_deep_link,
// handle_deep_link and on_second_instance run on the main thread. The others
// may be called from any thread: they hand their window work to the main
// thread themselves, and main_window_focused waits for its answer there.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace zelvane::webshell {
class Window;
enum class WindowEvent;
enum class Spend;
}  // namespace zelvane::webshell

namespace zelvane::windows {

struct CallInfo;

class WindowsApi {
 public:
  virtual ~WindowsApi() = default;

  // The main window (label "main") at a local page or a Tarsel address.
  virtual core::Status build_main_window(const std::string& url) = 0;
  // Shown, restored and focused; built first when it does not exist yet.
  virtual void show_main_window() = 0;
  // Visible, holding the keyboard focus and not minimised.
  virtual bool main_window_focused() = 0;
  // A route of the web application in the main window, which is shown.
  virtual void navigate_main(const std::string& route) = 0;
  // An address for the system browser. One nobody clicked for (a page's
  // command) takes its turn in the pace of such hand-outs: a script must not
  // flood the desktop with browser windows either.
  virtual core::Status open_in_browser(const std::string& url, bool by_user) = 0;
  // A window that another subsystem opens for a page's command (a secure
  // browser): nobody is known to have clicked for it, so it takes its turn
  // in the pace of every window pages ask for. False: none is due yet.
  virtual bool pace_unasked_window() = 0;
  // Whether a download or print dialog a view starts may go ahead now
  // (windows/spend_ledger.hpp); by_user: the user's act asked for it.
  virtual bool spend(webshell::Spend what, bool by_user) = 0;

  virtual void open_quick_reply_window(const std::string& tag, const std::string& title, const std::string& body) = 0;
  virtual void close_quick_reply_window() = 0;
  virtual void open_call_window(const CallInfo& info) = 0;
  virtual void close_call_window(const std::string& call_id) = 0;
  // An answer or decline chosen outside the call window (a notification action).
  virtual void deliver_call_action(const std::string& call_id, const std::string& action) = 0;

  // Deep links: a JSON array of URL texts from the deep-link facility; one
  // link. Both are the user's own (the desktop, the start-up arguments, the
  // tray): counted against the cap on extra windows, never paced.
  virtual void on_deep_link(const std::string& payload) = 0;
  virtual void handle_deep_link(const std::string& url) = 0;
  virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
  // True keeps the window open on a close request.
  virtual bool on_window_event(webshell::Window& window, webshell::WindowEvent event) = 0;
  virtual void on_shortcut(const std::string& accelerator, bool pressed) = 0;
};

}  // namespace zelvane::windows
