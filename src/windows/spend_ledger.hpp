#pragma once
// What a page may spend of the desktop through the user's acts and without
// them, in one place. Each path that spends asks here (or in the bound the
// table names); none keeps a count of its own inside a signal handler.
//
// By resource: every way a page or a frame reaches it, and its bound.
//
// | resource | ways a page or frame reaches it | bound alone | summed |
// |---|---|---|---|
// | processes: hand-outs to the system browser or a meeting program | a navigation of a Tarsel window to another site or scheme (link, script, form, frame moving the top window); a new-window request for another site; `open_external`; a deep link nobody clicked for (windows' pace) | the user's act: the act pace (8 at once, then 1 per 2 s, shared with downloads and windows); without an act, or past the act pace: 8 at once, then 1 a second (WindowsSubsystem::hand_out_pace) | one process per hand-out, at most 1.5 a second in a long run |
// | processes: web processes | one per web view; views are windows | the windows' bound below | at most 16 extra + main + call windows (3) + secure-browser windows (16) + small fixed windows |
// | windows (extra Tarsel windows) | a resource the page loads; a new-window request; `open_window`; a deep link asking for a window | at most 16 open (WindowBudget); the user's act: the act pace; without one, or past it: 4 at once, then 1 a second | 16 open |
// | windows: print dialogs | `window.print()` | the user's act: one per act; without one: one per page load, 3 at once then 1 per 10 s across views (unasked prints) | one at a time per view (the page waits) |
// | downloads (as acts buy them) | a response the view cannot show; a link with `download`; a resource window's first download when a click opened it | the user's act: the act pace; without one, or past it: one per page load, 3 at once then 1 per 10 s across views (unasked downloads) | a refused one is told to the user at most once per 10 s and cancelled before a byte is written |
// | processes: the environment of what the program starts for the user (system browser, file manager, meeting program, update installer, the program itself after an update) | every hand-out above; the log folder (tray, pages); a synchronised folder; the update's installer and restart; the proxy settings' reader (gsettings) | started with the user's environment, TMPDIR as the user gave it (core/launch_env.hpp); only WebKit's web and network processes use the run's temporary folder, so the program trims and removes only its own processes' files | as the processes |
// | disk: downloads' size and free space, web storage, caches, WebKit's temporary and blob files | see webshell/storage_bound.hpp, webshell/download_room.hpp and webshell/web_temp.hpp | there | there |
// | disk: files a page command writes (brand, desktop prefs, settings) | the file-writing commands | windows/command_bounds.cpp | there |
// | the focus | a window opened or brought forward (the rows above); `window.focus()` of its own window; `close` of its own window | as the windows that take it: the act pace, else the unasked windows' pace; a deep link moving the main window: the windows' pace | as the windows |
// | the user's keys | a key press in a view grants one act; a held key's auto-repeats grant none until the key is released or the window loses the focus | one act per key press, each act at most one effect, within 5 s | the act pace above |
// | the user's clicks | a button press or touch in a view grants one act; the act follows what it opens: the window a clicked resource link opens, and that window's first download | one act per press, at most one effect, within 5 s | the act pace above |
//
// A user working normally never meets the act pace: eight effects at once,
// then one every two seconds, is more than a person clicks for. A held key or
// a page that turns every keystroke into a window does meet it.
//
// Threading: any thread; each call takes one short lock.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "core/time.hpp"

namespace zelvane::windows {

// Up to `burst` at once after a quiet spell, then one per interval.
// Not locked: its owner locks.
class Pace {
 public:
  Pace(std::size_t burst, std::chrono::milliseconds interval) : burst_(burst), interval_(interval) {}
  // Takes a turn; false when none is due yet.
  bool take(core::SteadyTime now);

 private:
  std::size_t burst_;
  std::chrono::milliseconds interval_;
  // When the turns taken would be all caught up at one per interval.
  std::optional<core::SteadyTime> caught_up_;
};

// True at most once per interval. Not locked: its owner locks.
class AtMostOnce {
 public:
  explicit AtMostOnce(std::chrono::milliseconds interval) : interval_(interval) {}
  bool take(core::SteadyTime now);

 private:
  std::chrono::milliseconds interval_;
  std::optional<core::SteadyTime> last_;
};

// What the shell spends on its own: a download, a print dialog.
enum class Spent { Download, Print };

struct SpendLimits {
  // Effects the user's acts buy, of every kind together.
  std::size_t act_burst = 8;
  std::chrono::milliseconds act_interval{2000};
  // Downloads and print dialogs nobody asked for, each kind apart.
  std::size_t unasked_burst = 3;
  std::chrono::milliseconds unasked_interval{10000};
  // Telling the user of a refused download.
  std::chrono::milliseconds tell_refused_every{10000};
};

class SpendLedger {
 public:
  explicit SpendLedger(const core::Clock& clock = core::system_clock(), SpendLimits limits = {});

  // One turn of the act pace, for an effect the user's act asked for (a
  // hand-out, a window, a download). False: the act counts as nobody's and
  // takes its turn in the unasked pace of what it buys.
  bool take_act();
  // A download or print dialog: the user's takes the act pace first; an
  // unasked one, or the user's past the act pace, the unasked pace of its kind.
  bool spend(Spent what, bool by_user);
  // Whether a refused download is to be told to the user now.
  bool tell_refused_download();

 private:
  const core::Clock& clock_;
  std::mutex mu_;
  Pace acts_;
  Pace unasked_downloads_;
  Pace unasked_prints_;
  AtMostOnce refused_told_;
};

}  // namespace zelvane::windows
