#pragma once
// Another X client may destroy a window of the program's at any moment:
// xdotool windowclose, some window managers and tools call XDestroyWindow on
// it. Such a window is a closed window, and the program goes on:
//
// - GTK hears of it only when it reads the DestroyNotify; what GTK or WebKit
//   sent to that window meanwhile (a paint's pixmap, a property) fails on the
//   X server, and GDK's own error handler ends the program on every error it
//   did not trap. Those errors are only the echo of a window that is gone: a
//   BadWindow or BadDrawable that names a window of the program's (one GDK
//   made, or one whose destruction the X server has reported) is dropped,
//   and so, for the next 4,096 requests, are the errors about resources of
//   the program's own that a paint made for it (the pixmap the server
//   refused, the picture over it); every other error goes on to the handler
//   before (GDK's).
// - The window hides as soon as the X server reports it destroyed, before
//   GDK takes the report in: GTK's own clean-up of a window hiding needs
//   what GDK drops with a destroyed window (its frame clock), and fails its
//   assertions without it.
// - A dialog destroyed so answers as if its close button was pressed
//   (GTK_RESPONSE_DELETE_EVENT), so whoever waits for its answer (one dialog
//   at a time) is not left waiting for ever.
// - The shell's own windows run what a close request runs, then their
//   destroy (shell.cpp, on "destroy-event").
//
// Threading: main thread, after GTK is initialised; installs once per
// process, later calls do nothing.

namespace zelvane::webshell {

void treat_outside_destroy_as_close();

}  // namespace zelvane::webshell
