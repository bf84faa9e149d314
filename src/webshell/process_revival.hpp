#pragma once
// A window whose web process ended shows its page again. WebKit leaves such
// a view as it was, blank or frozen, and nothing tells the user why: a
// process ends when it crashes, when another program kills it and when it
// passes a memory bound, and the page it held (the Tarsel page, a secure-
// browser site, a call prompt) is gone with it. So the window loads its page
// anew, whatever ended the process, but on its own at most once a minute per
// window: a page that ends its process again as soon as it loads (one that
// grows past a memory bound at once, one that crashes WebKit) would otherwise
// keep the machine starting processes without end. A reload held back by
// that rule is never dropped: it happens when the minute has passed, and at
// once when the user shows or opens the window (the tray, the launcher, a
// deep link), since the user's act is no loop. No window is left showing the
// last picture of a page that is gone.
//
// Threading: main thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace zelvane::webshell {

class Window;

class ProcessRevival {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  ProcessRevival() = default;
  ProcessRevival(const ProcessRevival&) = delete;
  ProcessRevival& operator=(const ProcessRevival&) = delete;
  ~ProcessRevival();

  // Whether a window whose process ended at `now` loads its page again; a
  // yes is counted, a no leaves the count as it was.
  bool admit(std::chrono::steady_clock::time_point now);
  // The page loaded again at `now`, whatever brought it back.
  void reloaded(std::chrono::steady_clock::time_point now);
  // When a reload refused at `now` is due: once the minute since the last
  // one has passed.
  std::chrono::steady_clock::duration wait(std::chrono::steady_clock::time_point now) const;

  // The page is gone and its reload held back: `reload` runs when it is due
  // (on the main loop), or earlier through take_held(); at most one waits.
  void hold(std::chrono::steady_clock::duration wait, std::function<void()> reload);
  // The held reload, taken: the caller runs it now (the user showed the
  // window). Empty when none is held.
  std::function<void()> take_held();
  // The window loads another page: its process starts anew, nothing to hold.
  void drop_held();
  bool held() const noexcept { return timer_ != 0; }

 private:
  static int on_due(void* self);

  std::optional<std::chrono::steady_clock::time_point> last_;
  unsigned timer_ = 0;
  std::function<void()> reload_;
};

// What ended a window's web process, as WebKit tells it.
enum class ProcessEnd { Crashed, MemoryLimit, Ended };

// The window's web process ended: its page loads again when the rule allows,
// else once the minute has passed or the user shows the window.
void revive_after_process_end(Window& window, ProcessRevival& revival, ProcessEnd why);

// The user shows or opens the window: a page held back by the rule above
// loads at once.
void revive_on_show(ProcessRevival& revival);

}  // namespace zelvane::webshell
