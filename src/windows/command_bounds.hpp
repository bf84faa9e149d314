#pragma once
// What each page command can make the desktop do, and what holds it.
//
// A page's script may call any command it is granted as often as it likes,
// and a command carries no word of a click. So every command whose effect
// reaches the desktop (a window, a dialog, a hand-out to another program, a
// file, the focus, a notification, input) is held by a bound: a cap, one at
// a time, or the pace of the windows pages ask for (four at once, then one
// a second: WindowBudget). The table says which, for every command the
// permission tables grant; a test holds it to those tables, so a command
// added later has to be given its row.
//
// The files a command writes, what it writes and what bounds it. Every row
// writes through core::write_file_if_changed (or compares the value first):
// the same value again writes nothing; only a changed value is written.
//
//   command              file                                  bound
//   set_brand            brand/<server key>.json (data dir)    one per server, a name of at most 80 characters
//                        brand/<server key>.png                one per server, at most 256 KiB; removed for no logo
//                        settings.json (+ .bak)                only when the account's organisation name changes
//   set_brand, set_badge tray icon, <run-time dir>/tray/*.png  named by content; the image shown is not set again;
//                                                              two files kept (the shown one and the one before)
//   set_desktop_prefs    settings.json (+ .bak)                one file
//                        ~/.config/autostart/<app id>.desktop  one entry; removed when turned off
//   set_office_folder, sync_pause_all, sync_update, sync_add, sync_remove, remove_account, switch_account
//                        settings.json (+ .bak)                one file
//   link_session         settings.json (+ .bak)                one file
//                        the token (keyring, else a user-only  one per server; stored only when it differs
//                        file in the config dir)
//   share_panel_close    share-panel.json (config dir)         one file, the panel's place, written as it closes
//   pick_and_open_file, save_local_copy
//                        the office links                      one file of at most kMaxOfficeLinks entries
//
// Threading: immutable data.

#include <span>
#include <string_view>

namespace zelvane::windows {

// What a command can make the desktop do; a command may do several.
namespace effect {
inline constexpr unsigned nothing = 0;
inline constexpr unsigned window = 1u << 0;        // a window of this program
inline constexpr unsigned dialog = 1u << 1;        // a dialog that waits for the user
inline constexpr unsigned browser = 1u << 2;       // an address handed to the system browser
inline constexpr unsigned file_manager = 1u << 3;  // a folder handed to the file manager
inline constexpr unsigned file = 1u << 4;          // a file written on disk
inline constexpr unsigned focus = 1u << 5;         // a window of this program takes the focus
inline constexpr unsigned notification = 1u << 6;  // a desktop notification
inline constexpr unsigned input = 1u << 7;         // keys and pointer injected into the desktop
}  // namespace effect

struct CommandBound {
  std::string_view command;
  // Who may call it, as the permission tables grant it: L local pages, T any
  // Tarsel page, S the configured server's pages, P the share panel.
  std::string_view callers;
  unsigned effects = effect::nothing;
  std::string_view what;   // the effects in words
  std::string_view bound;  // what holds them ("" only for no effect)
};

// One row per command of the permission tables, in name order.
std::span<const CommandBound> command_bounds();
const CommandBound* find_command_bound(std::string_view command);

}  // namespace zelvane::windows
