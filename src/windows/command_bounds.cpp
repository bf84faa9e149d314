/*
 * Holds a constant table that pairs page commands with their callers, their effects and the limits
 * on them, and offers two ways to read it: the whole table as a span, or one row by its exact
 * name. The code here only describes: it refuses no call and keeps no count. The limits are
 * written out as text, so a figure such as the three call windows of show_call_window, which is
 * kMaxCallWindows in call_queue.hpp, has to be edited here by hand when the constant changes.
 * Nothing is built or altered at run time, so the two functions need no lock and no order of
 * calls.
 */
#include "windows/command_bounds.hpp"

#include <algorithm>

namespace zelvane::windows {

namespace {

using namespace effect;

// "The pace" below is the pace of the windows pages ask for: four at once
// after a quiet spell, then one a second, shared by every command and link
// that draws on it, so their sum keeps to it too.
constexpr CommandBound kTable[] = {
    {"add_account", "S", window | focus, "the main window reloads on the connect page and takes the focus",
     "the pace; past it \"too-many-windows\""},
    {"call_action", "L", focus, "the main window comes forward with the call; the call window closes",
     "only the program's call page, on the user's click"},
    {"check_update", "L,T", dialog | focus, "the update dialog with the outcome, raised",
     "one update dialog: a new outcome takes the open one's place; the pace; past it \"busy\""},
    {"close_call_window", "T", nothing, "a call window closes", ""},
    {"close_window", "T", nothing, "the calling extra window closes", ""},
    {"control_begin", "S", dialog | focus, "the consent dialog over the calling window, which takes the focus",
     "one consent dialog at a time; the pace; either way \"busy\""},
    {"control_end", "S", nothing, "remote control ends, its banner closes", ""},
    {"control_open_settings", "S", nothing, "nothing on this platform", ""},
    {"control_status", "S", nothing, "nothing", ""},
    {"control_stop", "L", nothing, "remote control ends", ""},
    {"get_about", "L,S", nothing, "nothing", ""},
    {"get_brand", "L", nothing, "nothing", ""},
    {"get_settings", "L,T", nothing, "nothing", ""},
    {"install_update", "T", dialog | file,
     "the pending update is downloaded into the private update folder (removed after) and installed, which asks "
     "for the administrator's password; the installer and the program started again get the user's environment",
     "one install at a time and only a pending update; the pace; past it \"busy\""},
    {"link_session", "S", nothing, "the account's token in the keyring (one per server, replaced)", ""},
    {"notify", "T", notification, "a notification (none while connected)",
     "five in ten seconds, then one summary that replaces itself; the same title replaces its own"},
    {"open_external", "T", browser, "an address for the system browser, started with the user's environment",
     "eight at once, then one a second; past it \"too-many-windows\""},
    {"open_log_folder", "L,S", file_manager, "the log folder for the file manager, started with the user's environment",
     "the pace; past it \"too-many-windows\""},
    {"open_sync_folder", "S", file_manager, "a synchronised folder for the file manager, started with the user's environment",
     "the pace; past it \"too-many-windows\""},
    {"open_tarsel", "L", nothing, "the main window loads the Tarsel page, not shown", ""},
    {"open_window", "T", window | focus, "an extra Tarsel window",
     "16 extra windows at once; the pace; past either \"too-many-windows\""},
    {"os_idle_seconds", "T", nothing, "nothing", ""},
    {"pick_and_open_file", "S", dialog, "a file dialog; the documents the user picks open in the editor",
     "one file dialog at a time; \"busy\" while one is open"},
    {"pick_folder", "S", dialog, "a folder dialog", "one file dialog at a time; \"busy\" while one is open"},
    {"quick_reply", "L", nothing, "the reply is sent and the quick-reply window closes", ""},
    {"remote_input", "S", input, "keys and pointer moves injected into the desktop",
     "only in a session the user consented to; it ends after ten minutes without input"},
    {"remove_account", "S", window | focus,
     "the account is forgotten; when it was the active one, the main window reloads and comes forward",
     "once per known account: accounts come only from linked sessions"},
    {"save_local_copy", "S", dialog | file, "a save dialog; the document where the user saves it",
     "one file dialog at a time (\"busy\" while one is open); one file per save the user confirms"},
    {"secure_browser_close", "S", nothing, "secure-browser windows close", ""},
    {"secure_browser_open", "S", window | focus, "a secure-browser window",
     "16 secure-browser windows at once; the pace; past either \"too many windows\""},
    {"secure_browser_update_credentials", "S", nothing, "the gateway's credentials, kept in memory", ""},
    {"set_badge", "T", nothing, "the tray's unread count", ""},
    {"set_brand", "T", file, "the brand cache of the server: one record and one icon, replaced",
     "one of each per server; the icon at most 256 KiB; written only when changed"},
    {"set_desktop_prefs", "S", file, "settings.json and the start-at-login entry, rewritten in place",
     "one of each; written only when changed"},
    {"set_meeting_active", "T", nothing, "nothing", ""},
    {"set_office_folder", "S", file, "settings.json, rewritten in place", "one file; written only when changed"},
    {"set_server", "L", window | focus, "the main window shows the new server's Tarsel page and comes forward",
     "only the program's connect page, on the user's click"},
    {"share_panel_action", "P", nothing, "the share panel's click reaches its meeting page", ""},
    {"share_panel_close", "S", nothing, "the share panel closes", ""},
    {"share_panel_open", "S", window, "the share panel, always on top",
     "one panel, which a new ask updates; a new panel takes its turn in the pace; past it \"too-many-windows\""},
    {"share_panel_resize", "P", nothing, "the share panel's own size", ""},
    {"share_panel_state", "P", nothing, "nothing", ""},
    {"share_panel_update", "S", nothing, "the open share panel's contents", ""},
    {"show_call_window", "T", window | focus, "a call window, always on top, with the focus",
     "three call windows at once, then one a second (\"too-many-windows\"); a call already shown answers "
     "success and is raised at the pace"},
    {"switch_account", "S", window | focus,
     "the main window comes forward; for another server it reloads on the start page",
     "the pace; past it \"too-many-windows\""},
    {"sync_add", "S", file, "a synchronised folder, filled with the Vaulto folder's contents",
     "one pair per folder (\"duplicate\", \"overlap\"); the contents are the server's"},
    {"sync_now", "S", file, "a sync round of every pair",
     "one round at a time per pair; right after an asked round, the next asked one no sooner than four times its "
     "length after its end (5 s to 30 s); asks during a round or that rest join the one round to come"},
    {"sync_pause_all", "S", file, "settings.json, rewritten in place", "one file; written only when changed"},
    {"sync_remove", "S", file, "the pair's state removed; settings.json rewritten", "once per pair"},
    {"sync_resolve_deletes", "S", file, "a held mass deletion is applied (to the sync trash) or undone",
     "once per held deletion"},
    {"sync_status", "S", nothing, "nothing", ""},
    {"sync_update", "S", file, "settings.json, rewritten in place", "one file; written only when changed"},
    {"test_notification", "S", notification, "the test notification",
     "one, which replaces itself; the burst guard of notify"},
    {"unlink_session", "S", nothing, "the session ends, the secure-browser windows close", ""},
};

}  // namespace

// The span only points at the table, which has static storage, so the span and the string views in
// its rows stay valid for the whole run and may be kept without a copy. Its length comes from the
// array itself, so a new row needs no count changed here. Effects are to be tested as bits, not by
// equality, since a row can join several: show_call_window has window | focus, 1 | 32 = 33, so
// effects & window is non-zero while effects == window is false.
std::span<const CommandBound> command_bounds() { return kTable; }

// Null means that no row bears the name, which differs from a row whose effects are nothing:
// set_badge gives a row with effects 0 and an empty bound, while set_badges gives null. A caller
// has to check the pointer before reading the row, and must not take null for a command without
// effects. The pointer leads into the table itself, so it equals the address of the same row in
// command_bounds() and must not be freed.
const CommandBound* find_command_bound(std::string_view command) {
  // Scans from the top and stops at the first match, so the lookup does not rely on the name
  // order, and of two rows with one name the lower would never be found. Whole names are compared,
  // case included: sync does not match sync_add, and an empty name, which no row has, runs to the
  // end.
  const auto it = std::find_if(std::begin(kTable), std::end(kTable),
                               [&](const CommandBound& row) { return row.command == command; });
  // The end test has to come first: the end iterator stands one past the last row, and
  // dereferencing it is undefined. &*it gives a plain pointer whatever iterator type std::begin
  // yields.
  return it == std::end(kTable) ? nullptr : &*it;
}

}  // namespace zelvane::windows
