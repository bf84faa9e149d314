#pragma once
// The tray menu as plain data, and the texts of its live lines. Everything
// here is pure: the tray (tray.hpp) gathers the inputs from State and hands
// the model to the window shell, which turns it into a real menu.
//
// Threading: stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n.hpp"
#include "core/managed.hpp"
#include "core/settings.hpp"
#include "shell/desktop_state.hpp"
#include "shell/update_status.hpp"

namespace zelvane::tray {

enum class MenuKind { Plain, Check, Submenu, Separator };

struct MenuEntry {
  std::string id;  // empty for separators
  MenuKind kind = MenuKind::Plain;
  std::string label;
  bool enabled = true;
  bool checked = false;            // Check entries only
  std::vector<MenuEntry> children;  // Submenu entries only

  bool operator==(const MenuEntry&) const = default;
};

// The sync status the tray shows: the pair views of the current server and
// the global pause flag.
struct SyncSummary {
  std::vector<core::PairView> pairs;
  bool paused = false;
};

// Text and enabled state of the two update entries.
struct UpdateEntries {
  std::string check_text;
  bool check_enabled = true;
  std::string install_text;
  bool install_enabled = false;

  bool operator==(const UpdateEntries&) const = default;
};

// Everything the menu is made of, gathered by build_tray_menu.
struct TrayMenuInputs {
  core::Lang lang = core::Lang::En;
  std::string status_text;  // tray_status_key
  std::string sync_line;    // tray_sync_line
  bool autostart_on = false;
  UpdateEntries update;
  std::vector<core::Account> accounts;
  std::optional<std::string> current_server;  // server_url
};

inline constexpr std::size_t kTrayMaxAccounts = 16;

// The whole menu, top to bottom, with the managed pins applied.
std::vector<MenuEntry> tray_menu_model(const TrayMenuInputs& in, const core::Managed& managed);

// The label of an account entry: the server without leading "https://" when
// there is no organisation, else the organisation, with " — " and the user
// name when both are known.
std::string account_label(const core::Account& account);

// The position in "account:{}" ids: a non-empty unsigned decimal fitting 64
// bits with at most one leading '+'; none otherwise.
std::optional<std::uint64_t> parse_account_index(std::string_view id);

// Connection status line text, from the state and whether a session is held.
std::string_view tray_status_text(core::Lang lang, shell::DesktopState state, bool has_session);

// The sync status line.
std::string tray_sync_line(const SyncSummary& summary, core::Lang lang);

// The texts of the two update entries from the updater's status: the tray
// builds its menu with them and the updater applies them on every change.
UpdateEntries tray_update_entries(core::Lang lang, const shell::UpdateStatus& status, bool checks_allowed,
                                  bool update_pending);

// Tooltip and main window title: the product name, then " — {n} {unread}"
// while the count is not zero.
std::string unread_tooltip(std::string_view product_name, std::uint32_t unread, core::Lang lang);

// Events of the tray icon itself, as the window shell reports them.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool button_up = true;
};

// Only a released left click opens the main window.
bool icon_event_shows_main(const TrayIconEvent& event);

}  // namespace zelvane::tray
