/*
 * Describes, as constant data, what each listed signal can make the desktop do and what limits it;
 * the limits themselves are prose here and nothing in this code enforces them. The rows sit in one
 * compile-time table grouped by the type that declares the signal, and a second, shorter list
 * names the types whose coverage is claimed to be complete. Two accessors hand out read-only spans
 * over these arrays, so callers depend on the header's types and not on the array sizes. There is
 * no mutable state and no order of calls to keep. Figures in the texts, such as 16 windows or 64
 * MiB, are not computed from the constants that apply them, so a changed limit needs its row
 * edited too.
 */
#include "webshell/signal_bounds.hpp"

#include <array>

namespace zelvane::webshell {

namespace {

// The extra windows' bound (windows/window_budget): at most 16 open; those
// nobody clicked for come 4 at once, then 1 a second. Hand-outs to the
// system browser or a meeting program nobody clicked for: 8 at once, then 1
// a second. Deep links nobody clicked for share the windows' pace.
constexpr std::array kBounds = {
    // WebKitWebView
    SignalBound{"WebKitWebView", "load-changed", true, "window, focus",
                "A Tarsel window that starts to load a resource is stopped and sent back to its page; the resource "
                "opens in an extra window within the windows' cap and pace, the user's act counting for one window. "
                "A start also ends the window's remote control and share panel."},
    SignalBound{"WebKitWebView", "load-failed", false, "nothing", "WebKit's error page, inside the view."},
    SignalBound{"WebKitWebView", "load-failed-with-tls-errors", false, "nothing",
                "The load fails inside the view; no certificate is ever accepted."},
    SignalBound{"WebKitWebView", "create", true, "window, hand-out",
                "WebKit never creates the window: the new-window handler opens an extra window (cap and pace), "
                "hands the address out (hand-out pace) or follows a deep link (windows' pace). Only the first "
                "request of a user's act is the user's; the rest of a click's requests are paced as nobody's."},
    SignalBound{"WebKitWebView", "ready-to-show", false, "nothing", "Only for a view that create returned; it never returns one."},
    SignalBound{"WebKitWebView", "run-as-modal", false, "nothing", "Only for a view that create returned; it never returns one."},
    SignalBound{"WebKitWebView", "close", true, "focus",
                "Like the window's own close button, for its own window only: the main window hides (a notice "
                "once per run) and only the user shows it again; an extra window closes."},
    SignalBound{"WebKitWebView", "script-dialog", false, "dialog",
                "WebKit's dialog drawn inside the view, one at a time (the page waits for the answer); no window, "
                "no focus change."},
    SignalBound{"WebKitWebView", "decide-policy", true, "hand-out, window, file",
                "Navigations outside the Tarsel: web and meeting addresses are handed out at the hand-out pace, "
                "deep links follow at the windows' pace, the user's act counting for one; a response the view "
                "cannot show becomes a download, bounded at download-started."},
    SignalBound{"WebKitWebView", "permission-request", true, "nothing",
                "Denied (location, camera, microphone, notifications, clipboard, storage, ...); the pointer lock "
                "only for the user's act, one per act, ended by Escape."},
    SignalBound{"WebKitWebView", "mouse-target-changed", false, "nothing", "No default action."},
    SignalBound{"WebKitWebView", "print", true, "dialog",
                "The user's act opens the print dialog within the acts' pace; unasked, one per page load, and "
                "across views 3 at once then "
                "1 per 10 s; the rest are refused and the log counts them at its gate's pace. One at a time: the "
                "page waits for the dialog."},
    SignalBound{"WebKitWebView", "resource-load-started", false, "nothing", "No default action."},
    SignalBound{"WebKitWebView", "enter-fullscreen", false, "focus",
                "WebKit allows it only inside the user's gesture, for the view's own window; Escape leaves."},
    SignalBound{"WebKitWebView", "leave-fullscreen", false, "nothing", "Its own window leaves full screen."},
    SignalBound{"WebKitWebView", "run-file-chooser", true, "dialog",
                "One file dialog per user's act (WebKit asks for a gesture too); none without one."},
    SignalBound{"WebKitWebView", "context-menu", false, "dialog",
                "Only the user's own right click: a menu over its own window."},
    SignalBound{"WebKitWebView", "context-menu-dismissed", false, "nothing", "No default action."},
    SignalBound{"WebKitWebView", "submit-form", false, "nothing", "No default action; the navigation is decide-policy's."},
    SignalBound{"WebKitWebView", "insecure-content-detected", false, "nothing", "No default action."},
    SignalBound{"WebKitWebView", "web-process-crashed", false, "nothing",
                "Emitted beside web-process-terminated, which handles every end of the process."},
    SignalBound{"WebKitWebView", "web-process-terminated", true, "nothing",
                "Whatever ended it (a crash, a kill from outside, a memory bound), the view loads its page again "
                "in a new web process, at most once a minute per window (webshell/process_revival); past that it "
                "stays as it is and the log says why, at its gate's pace."},
    SignalBound{"WebKitWebView", "authenticate", true, "dialog",
                "Connected for views kept apart only: their own proxy is answered once per attempt. Otherwise "
                "WebKit's sign-in dialog drawn inside the view, one at a time."},
    SignalBound{"WebKitWebView", "show-notification", false, "notification",
                "Never emitted: no page holds the notification permission (permission-request denies it and "
                "initialize-notification-permissions grants none)."},
    SignalBound{"WebKitWebView", "run-color-chooser", true, "dialog",
                "One colour dialog per user's act (WebKit asks for a gesture too); none without one."},
    SignalBound{"WebKitWebView", "show-option-menu", false, "dialog",
                "A select's list, only by the user's act, over its own window."},
    SignalBound{"WebKitWebView", "user-message-received", true, "window, dialog, hand-out, file, focus, notification",
                "The page bridge: every command passes the permission check first; each command's own bound "
                "stands with the command. In a private window also what its pages wrote into their stores "
                "(web_memory.hpp): past its bound the window's store is cleared and its page loaded again, "
                "the second time within ten minutes the window closed."},
    SignalBound{"WebKitWebView", "query-permission-state", false, "nothing", "Answers from what is granted: nothing."},
    // WebKitWebContext
    SignalBound{"WebKitWebContext", "user-message-received", false, "nothing",
                "Not connected: the extension speaks to views only."},
    SignalBound{"WebKitWebContext", "download-started", true, "file",
                "A download the user's act navigated to, or the first of a window the user's act opened for it, "
                "goes ahead within the acts' pace (windows/spend_ledger); one nobody asked for, once per page "
                "load, and across views 3 at once then 1 per 10 s; the rest are cancelled before a byte is "
                "written, told to the user at most once per 10 s, and the log counts them at its gate's pace. A "
                "view kept apart may refuse all of them; a view without a place for downloads refuses all."},
    SignalBound{"WebKitWebContext", "initialize-web-extensions", false, "nothing",
                "The extensions folder is set when the context is made."},
    SignalBound{"WebKitWebContext", "initialize-notification-permissions", false, "nothing",
                "Not connected: no origin is granted notifications."},
    SignalBound{"WebKitWebContext", "automation-started", false, "nothing", "Automation is never allowed."},
    // WebKitDownload, connected on each download admitted
    SignalBound{"WebKitDownload", "received-data", false, "nothing",
                "Not connected: the reports come late; the disk itself is watched on a thread of its own, with "
                "what every download running there may still write (webshell/download_room); the download is "
                "cancelled before less than 64 MiB (core::kFreeSpaceFloor) would stay free, and its partial "
                "file emptied at once."},
    SignalBound{"WebKitDownload", "finished", true, "notification",
                "One notice per admitted download however it ends; the tag \"download\" replaces the one before. "
                "One that did not end whole (a failure of any kind, a cancel, the disk) loses the files it "
                "created, WebKit's partial file among them."},
    SignalBound{"WebKitDownload", "failed", true, "nothing", "Marks the download failed for its finished notice."},
    SignalBound{"WebKitDownload", "decide-destination", true, "file",
                "Every download: a clean name in the download folder (else the home folder), at which neither a "
                "file nor WebKit's partial file exists, else it fails and the file stays (WebKit removes what it "
                "finds at a destination it cannot create); one whose expected length does not fit above the "
                "floor beside the others running is cancelled before a byte is written. A view without a place "
                "for downloads cancels them at download-started."},
    SignalBound{"WebKitDownload", "created-destination", true, "nothing",
                "Notes the files WebKit created, so only they are ever removed, and has the watch find the "
                "process writing them, whose end (WebKit says nothing of it) fails the download."},
    // WebKitUserContentManager of the views kept apart
    SignalBound{"WebKitUserContentManager", "script-message-received", false, "nothing",
                "No handler is registered: pages cannot post script messages."},
    SignalBound{"WebKitUserContentManager", "script-message-with-reply-received", false, "nothing",
                "No handler is registered: pages cannot post script messages."},
    // The view as a widget, and its window
    SignalBound{"GtkWidget", "button-press-event", true, "nothing",
                "The user's act for one effect within 5 s; the press a window move starts from."},
    SignalBound{"GtkWidget", "key-press-event", true, "nothing",
                "The user's act for one effect within 5 s; a held key's repeats are no new act."},
    SignalBound{"GtkWidget", "key-release-event", true, "nothing", "Ends a held key; a press after it is a new act."},
    SignalBound{"GtkWidget", "touch-event", true, "nothing", "The user's act for one effect within 5 s."},
    SignalBound{"GtkWidget", "destroy", true, "nothing", "The window's label is freed."},
    SignalBound{"GtkWidget", "delete-event", true, "focus",
                "The user's close: the main window hides, others close."},
    SignalBound{"GtkWidget", "destroy-event", true, "notification",
                "Another program destroyed the window: what the user's close runs, runs (the main window's notice "
                "once per run), then the window is gone; one log line."},
    SignalBound{"GtkWidget", "focus-in-event", true, "nothing", "Window events only."},
    SignalBound{"GtkWidget", "focus-out-event", true, "nothing", "Window events; ends every held key."},
};

// GtkWidget has rows above but is left out here, because its rows cover just some of the many
// signals GTK declares for it; adding it would claim a completeness the table does not have.
// WebKitWebViewBase is the reverse case: it is listed without a single row, which holds only as
// long as that type declares no signal of its own. The names must match the GType names letter for
// letter. The length is written out, so a sixth name without a changed 5 does not compile, while
// removing a name and keeping the 5 compiles and leaves an empty view at the end.
constexpr std::array<std::string_view, 5> kWebKitTypes = {"WebKitWebView", "WebKitWebViewBase", "WebKitWebContext",
                                                          "WebKitDownload", "WebKitUserContentManager"};

}  // namespace

// The span points straight at the static table, so nothing is copied and it stays valid for the
// whole run, from whichever thread reads it. Look a row up by type and signal together:
// "user-message-received" occurs twice, connected for WebKitWebView and not connected for
// WebKitWebContext. The effect field may hold several words, as in "window, hand-out" for
// "create", so comparing it whole with "window" misses that row. The length follows the
// initialiser, so a new row needs no count changed, but it must be spelled SignalBound{...} for
// the array type to be deduced. A duplicate pair would compile unnoticed.
std::span<const SignalBound> signal_bounds() { return kBounds; }

// A check that walks all declared signals of a type should take its types from here and not
// collect them from the rows of signal_bounds(), which would bring in GtkWidget and demand rows
// for signals the table does not try to cover. In the other direction, a type without rows, such
// as WebKitWebViewBase, is visible only through this list. A type added to the table with full
// coverage therefore has to be added to the list as well, since neither array is derived from the
// other. The span refers to static constants and can be kept for the whole run.
std::span<const std::string_view> bounded_webkit_types() { return kWebKitTypes; }

}  // namespace zelvane::webshell
