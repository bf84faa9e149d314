#pragma once
// The program's windows as the user sees them on an X display: which are on
// screen (read with Xlib), which has the focus, and keys typed into one
// (through xdotool).
// A window manager must run for visibility and focus to mean what they mean
// on a desktop; PrivateDisplay gives a test a display and openbox of its own,
// so that focus and typed keys never meet the windows of tests running beside.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

class Child;

class PrivateDisplay {
 public:
  // Starts Xvfb on a free display and openbox on it; returns once the window
  // manager runs. Throws when either cannot start.
  PrivateDisplay();
  ~PrivateDisplay();
  const std::string& name() const { return name_; }  // ":N"

 private:
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> wm_;
  std::string name_;
};

struct XWindow {
  unsigned long id = 0;
  std::string name;  // the title
};

// The mapped windows of process pid that have a title, in stacking order,
// read over one X connection. Throws when the display cannot be read: a
// failed listing never reads as no windows.
std::vector<XWindow> visible_windows(const std::string& display, pid_t pid);
// The first visible window of pid whose title is exactly name.
std::optional<XWindow> visible_window(const std::string& display, pid_t pid, const std::string& name);
// The window that has the focus.
std::optional<unsigned long> active_window(const std::string& display);
// Activates the window (waiting until it has the focus), then types the keys
// ("Escape", "Tab", "Return", "a", ...) into it.
bool send_keys(const std::string& display, unsigned long window, const std::vector<std::string>& keys);
// Whether the window shows rendered content (text, images): at least
// `colours` distinct pixel values, where a page not painted yet has one or two.
bool window_painted(const std::string& display, unsigned long window, int colours = 24);
// What a title bar's close button does: asks the window manager to close it.
bool request_close(const std::string& display, unsigned long window);
// What `xdotool windowclose` does: destroys the window on the X server from
// another client, without asking its program.
bool destroy_window(const std::string& display, unsigned long window);
// Activates the window, moves the pointer to (x, y) inside it and presses and
// releases the first button, through XTEST as a user's mouse does.
bool click(const std::string& display, unsigned long window, int x, int y);
// Activates the window, then holds the key down through XTEST for `hold`, as
// a user's finger does (the display server repeats it meanwhile), and lets
// it go.
bool hold_key(const std::string& display, unsigned long window, const std::string& key,
              std::chrono::milliseconds hold);
// Types text into the window that has the focus.
bool type_text(const std::string& display, const std::string& text);

}  // namespace zelvane::test
