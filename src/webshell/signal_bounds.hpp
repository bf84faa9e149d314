#pragma once
// What each signal of a web view and of its web context can make the desktop
// do, and what bounds it: the ones the shell connects and the ones it leaves
// to WebKit's default. A page, or a frame of another site inside it, can
// raise any of them as often as it likes; each row says why that cannot
// fill the desktop, the disk or the user's attention. What one user's act
// (a press, a key) allows is one effect: the rest of what a page's handler
// of that act asks for counts as asked by nobody, and is paced.
//
// A test walks every signal WebKit declares for these types and every
// signal the shell has connected on a view, its window and its context, and
// fails on one without a row, so a WebKit upgrade or a new connection is
// looked at here.
//
// Threading: constant data.

#include <span>
#include <string_view>

namespace zelvane::webshell {

struct SignalBound {
  std::string_view type;    // the GType that declares the signal
  std::string_view signal;
  bool connected;           // the shell connects it; false: WebKit's default runs
  std::string_view effect;  // window, dialog, hand-out, file, focus, notification, nothing
  std::string_view bound;
};

std::span<const SignalBound> signal_bounds();

// The WebKit types whose every signal has a row.
std::span<const std::string_view> bounded_webkit_types();

}  // namespace zelvane::webshell
