#pragma once
// The tray: the icon "main-tray", its menu with the live status lines, the
// menu's actions and the 5-second refresh loop.
//
// Threading:
// - TrayBackend and MainWindowPort are main-thread objects; the functions
//   below hand their calls to the main thread with runtime::ui::call and wait, so they
//   may run on any thread. No lock of State is held while they wait.
// - TrayEntry handles may be used from any thread (they hand over and wait
//   themselves).
// - on_menu_event and on_tray_icon_event run on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/autostart.hpp"
#include "core/error.hpp"
#include "shell/state.hpp"
#include "tray/tray_model.hpp"

namespace zelvane::tray {

inline constexpr std::string_view kTrayIconId = "main-tray";

// A menu entry whose text, enabled state or check mark can change while the
// menu is shown.
class TrayEntry {
 public:
  virtual ~TrayEntry() = default;
  virtual core::Status set_text(std::string_view text) = 0;
  virtual core::Status set_enabled(bool enabled) = 0;
  virtual core::Status set_checked(bool checked) = 0;
};

// A built menu; keeps its native widgets alive.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  // The entry with that id (plain and check entries, submenus included).
  virtual std::shared_ptr<TrayEntry> entry(std::string_view id) const = 0;
};

// The window shell's tray. Main thread only.
class TrayBackend {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;
  using IconHandler = std::function<void(const TrayIconEvent&)>;

  virtual ~TrayBackend() = default;
  // Builds the entries in order; stops at the first refused entry.
  virtual core::Result<std::shared_ptr<TrayMenu>> build_menu(const std::vector<MenuEntry>& model) = 0;
  struct IconSetup {
    std::string id;
    std::string tooltip;
    std::shared_ptr<TrayMenu> menu;
    std::optional<shell::RgbaImage> image;
    MenuHandler on_menu;
    IconHandler on_icon;
  };
  virtual core::Status create_icon(IconSetup setup) = 0;
  virtual bool has_icon(std::string_view id) const = 0;
  virtual core::Status set_menu(std::string_view id, std::shared_ptr<TrayMenu> menu) = 0;
  virtual core::Status set_tooltip(std::string_view id, std::string_view text) = 0;
  virtual core::Status set_image(std::string_view id, const shell::RgbaImage& image) = 0;
};

// The main window as the unread count and the brand touch it. Main thread only.
class MainWindowPort {
 public:
  virtual ~MainWindowPort() = default;
  virtual bool exists() const = 0;
  virtual core::Status set_title(std::string_view title) = 0;
  virtual core::Status set_badge(std::optional<std::uint32_t> count) = 0;  // none clears it
  virtual core::Status set_icon(const shell::RgbaImage& image) = 0;
};

// What the tray's own entries do where a test or a desktop wants something
// other than the default. Entries that belong to other subsystems go through
// State's connections (windows, updates, sync, office).
struct TrayActions {
  std::function<void()> open_log_folder;  // empty: the log folder through GIO
  std::function<void()> quit;             // empty: g_application_quit on shell::State::app
  // Start at login; empty: the XDG autostart entry of the current user.
  std::shared_ptr<core::AutostartFacility> autostart;
};

// Handles of the five entries that change while the menu is shown.
struct TrayItems {
  std::shared_ptr<TrayEntry> status_item;
  std::shared_ptr<TrayEntry> sync_status_item;
  std::shared_ptr<TrayEntry> sync_toggle_item;
  std::shared_ptr<TrayEntry> check_update_item;
  std::shared_ptr<TrayEntry> install_update_item;
};

// The tray's native parts and actions, held by the TraySubsystem.
class TrayHost {
 public:
  TrayHost(std::unique_ptr<TrayBackend> backend, std::unique_ptr<MainWindowPort> window, TrayActions actions);

  TrayBackend& backend() { return *backend_; }
  MainWindowPort& window() { return *window_; }
  const TrayActions& actions() const { return actions_; }

  // The application's default window icon; set before the tray is shared.
  std::optional<shell::RgbaImage> default_icon;
  // The menu last given to the icon; main thread only.
  std::shared_ptr<TrayMenu> current_menu;

 private:
  std::unique_ptr<TrayBackend> backend_;
  std::unique_ptr<MainWindowPort> window_;
  TrayActions actions_;
};

// The host of the TraySubsystem connected to `state`; none before its set-up
// or when the state's tray connection is something else.
std::shared_ptr<TrayHost> tray_host(const shell::State& state);

// Builds a new menu and stores its five live handles in tray_items. On
// failure tray_items keeps the old handles.
core::Result<std::shared_ptr<TrayMenu>> build_tray_menu(shell::State& state);

// Rebuilds the menu, gives it to "main-tray" and refreshes the live lines.
void refresh_tray(shell::State& state);

// Brings the status line, the sync line and the pause/resume entry up to date.
void refresh_tray_status(shell::State& state);

std::string tray_status_key(const shell::State& state);

SyncSummary current_sync_summary(shell::State& state);

// Carries out the menu entry with that id.
void on_menu_event(shell::State& state, std::string_view id);
void on_tray_icon_event(shell::State& state, const TrayIconEvent& event);

// The tray on the real desktop: libayatana-appindicator3 (libappindicator3 as
// fallback) and the main window of State::shell. Fails when neither library
// can be loaded.
core::Result<std::shared_ptr<TrayHost>> make_desktop_tray(shell::State& state, TrayActions actions);

// Set-up step 30: refreshes the live lines every 5 s as a task on
// State::runtime, for the life of the process (or of the runtime).
void start_tray_refresh_loop(shell::State& state);

}  // namespace zelvane::tray
