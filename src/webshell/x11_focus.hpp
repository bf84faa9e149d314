#pragma once
// Where the X server has put the keyboard focus. GTK's "active" flag drops
// while any key grab is held (a grab sends the focused window a focus-out),
// so a global shortcut, which is such a grab, would always find the window
// inactive; the server's focus is not moved by a grab.
//
// Threading: main thread only (it uses GDK's X connection).

#include <optional>

struct _GtkWindow;

namespace zelvane::webshell {

// Whether the X input focus is on the window or one of its descendants;
// none where the window is not an X11 window or is not realised, or the
// server's answer cannot be had.
std::optional<bool> x11_focus_within(_GtkWindow* window);

}  // namespace zelvane::webshell
