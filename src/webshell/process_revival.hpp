#pragma once
// A window whose web process ended shows its page again. WebKit leaves such
// a view as it was, blank or frozen, and nothing tells the user why: a
// process ends when it crashes, when another program kills it and when it
// passes a memory bound, and the page it held (the Tarsel page, a secure-
// browser site, a call prompt) is gone with it. So the window loads its page
// anew, whatever ended the process, but at most once a minute per window: a
// page that ends its process again as soon as it loads (one that grows past
// a memory bound at once, one that crashes WebKit) would otherwise keep the
// machine starting processes without end. Past that the window stays as it
// is until the user reloads or reopens it, and the log says why (one line,
// at its gate's pace across all windows).
//
// Threading: main thread.

#include <chrono>
#include <optional>
#include <string_view>

namespace zelvane::webshell {

class Window;

class ProcessRevival {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  // Whether a window whose process ended at `now` loads its page again; a
  // yes is counted, a no leaves the count as it was.
  bool admit(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// What ended a window's web process, as WebKit tells it.
enum class ProcessEnd { Crashed, MemoryLimit, Ended };

// The window's web process ended: its page loads again when the rule allows,
// else the log says why.
void revive_after_process_end(Window& window, ProcessRevival& revival, ProcessEnd why);

}  // namespace zelvane::webshell
