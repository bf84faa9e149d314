#pragma once
// The one run-time state object, built once by set-up and shared by every
// command, callback and task until the process ends.
//
// Threading: every field that changes after set-up has a lock of its own
// (Locked<T>) or is atomic; locks are taken one at a time, only for a short
// copy or change, and never across a wait for the main thread, the network or
// the disk. Objects of later subsystems are held through shared handles of
// types those subsystems define; set-up fills them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/i18n.hpp"
#include "core/managed.hpp"
#include "core/settings.hpp"
#include "core/json.hpp"
#include "net/net_config.hpp"
#include "net/tarsel.hpp"
#include "net/token_store.hpp"
#include "shell/desktop_state.hpp"
#include "shell/locked.hpp"
#include "shell/update_status.hpp"

typedef struct _GtkApplication GtkApplication;

namespace zelvane::live {
class NotifyCenter;
class NotificationHistory;
}  // namespace zelvane::live
namespace zelvane::sync {
class Controller;
class Wake;
class RateLimiter;
}  // namespace zelvane::sync

namespace zelvane::shell {

class Shell;
class Runtime;
class Window;
enum class WindowEvent;
struct SessionHandle;  // the running session: stop cell and shared background record
struct SessionStart;   // what a session is started with (shell/session.hpp)
struct TrayItems;      // handles of the tray entries that change
class TrayHost;        // the tray icon, its menu factory and actions
struct PendingUpdate;  // the update found by the last check
struct Updater;        // the update facility's configuration and seams (shell/update.hpp)

inline constexpr std::size_t MAX_ACCOUNTS = 16;

// What the incoming-call window is opened with.
struct CallWindowInfo {
  std::string call_id;
  std::string caller;
  bool video = false;
  bool waiting = false;
  std::map<std::string, std::string> labels;  // incoming, answer, video, decline
  std::string lang;                           // "tr", "en", "de", "ar"
  bool ring = false;
};

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // width * height * 4, row-major RGBA
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class State {
 public:

  struct Init {
    core::Settings settings;
    core::Managed managed;
    std::filesystem::path settings_path;
    std::filesystem::path data_dir;
    std::filesystem::path log_dir;
    net::NetConfig net;
    std::shared_ptr<net::TokenStore> tokens;
    core::Lang lang = core::Lang::Tr;
  };
  explicit State(Init init);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Settings and the administrator's pins.
  core::SettingsStore settings;
  const core::Managed managed;
  const std::filesystem::path& settings_path() const { return settings.path(); }
  const std::filesystem::path data_dir;
  const std::filesystem::path log_dir;
  const net::NetConfig net;
  const std::shared_ptr<net::TokenStore> tokens;

  // Updates.
  Locked<std::shared_ptr<PendingUpdate>> pending_update;
  Locked<UpdateStatus> update_status;
  std::shared_ptr<Updater> updater;  // set at set-up with make_updater

  // Tray and brand.
  Locked<std::shared_ptr<TrayItems>> tray_items;
  Locked<std::string> product_name{std::string("Zelvane Tarsel")};
  Locked<std::optional<RgbaImage>> brand_icon;
  Locked<std::shared_ptr<TrayHost>> tray;  // set once at set-up

  // Session and notifications.
  Locked<std::shared_ptr<SessionHandle>> session;
  Locked<std::shared_ptr<live::NotifyCenter>> notifier;
  std::shared_ptr<live::NotificationHistory> notification_history;  // has its own lock

  // Windows.
  Locked<std::set<std::string>> calls;
  Locked<std::set<std::string>> meeting_windows;
  Locked<std::map<std::string, std::string>> last_urls;
  Locked<std::set<std::string>> extra_windows;
  Locked<std::vector<std::string>> pending_files;
  Locked<std::deque<std::pair<std::string, std::string>>> office_links;

  // The window shell, the application and the runtime (set at set-up, before
  // any command can run).
  Shell* shell = nullptr;
  GtkApplication* app = nullptr;
  Runtime* runtime = nullptr;

  // Folder sync.
  const std::filesystem::path sync_dir;
  std::shared_ptr<sync::Controller> sync;
  std::shared_ptr<sync::Wake> sync_wake;
  std::shared_ptr<sync::RateLimiter> up_limiter;
  std::shared_ptr<sync::RateLimiter> down_limiter;

  Locked<DesktopState> conn_state{DesktopState::Idle};
  const core::Lang sync_lang;
  const core::Lang lang;

  std::atomic<std::uint32_t> unread{0};
  std::atomic<std::uint32_t> window_seq{0};
  std::atomic<std::uint32_t> session_epoch{1};
  std::atomic<bool> still_running_shown{false};
  std::atomic<bool> ui_ready{false};
  std::atomic<bool> session_expired_notified{false};

  // Calls between subsystems that live in separate libraries. The program's
  // wiring fills them at set-up; an empty hook means that subsystem is absent.
  struct Hooks {
    std::function<void()> refresh_tray;                 // rebuild the tray's menu and status lines
    std::function<void()> refresh_tray_status;          // only the tray's status lines
    std::function<void(std::uint32_t)> set_unread;      // the one writer of the unread count
    std::function<void()> start_sync;                   // (re)start the sync controller
    std::function<void()> stop_sync;

    // Set-up steps and shell callbacks of the subsystems that own them; the
    // shell core calls each when it is set and skips it otherwise.
    std::function<void(bool actions_supported)> create_notifier;       // the desktop notifier
    std::function<core::Status()> build_tray;                          // menu and icon; failure ends start-up
    std::function<void()> apply_brand;
    std::function<void()> restart_session;
    std::function<core::Status(const std::string& url)> build_main_window;  // label "main"
    std::function<void(const std::string& payload)> on_deep_link;      // JSON array of URL texts
    std::function<void(const std::string& url)> handle_deep_link;
    std::function<void(std::vector<std::string> paths)> queue_office_files;
    std::function<void()> update_loop;                                 // started once, keeps itself running
    std::function<void()> tray_refresh_loop;
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
    std::function<bool(Window& window, WindowEvent event)> on_window_event;  // true keeps a window on close
    std::function<void(const std::string& accelerator, bool pressed)> on_shortcut;
    std::function<void()> stop_session;
    // Windows (main thread only).
    std::function<bool()> main_window_focused;          // visible, focused and not minimised
    std::function<void()> show_main_window;
    std::function<void(const std::string&)> navigate_main;    // a route of the web application
    std::function<void(const std::string&)> open_in_browser;  // the desktop's default browser
    std::function<void(const std::string& tag, const std::string& title, const std::string& body)>
        open_quick_reply_window;
    std::function<void()> close_quick_reply_window;
    std::function<void(const std::string& call_id, const std::string& key)> deliver_call_action;
    std::function<void(const CallWindowInfo&)> open_call_window;  // from any thread
    std::function<void(const std::string& call_id)> close_call_window_by_id;  // from any thread
    // The running session's Tarsel access, or none.
    std::function<std::optional<net::TarselSession>()> tarsel_snapshot;
    // A system notification (tag, title, body), shown through the notifier.
    std::function<void(std::string, std::string, std::string)> notify_system;
    // Remote control: the label of the window it runs for, if it runs; stop it with a reason.
    std::function<std::optional<std::string>()> active_control_window;
    std::function<void(std::string)> stop_control;
    // Share panel: the label of the meeting window that opened it; close it.
    std::function<std::optional<std::string>()> share_panel_target;
    std::function<void()> close_share_panel;
    // Sends the decline of an incoming call with the running session.
    std::function<void(std::string)> decline_call;
    // Office documents: whether a file is one; open these.
    std::function<bool(const std::filesystem::path&)> is_office_document;

    // Server address, sessions and accounts (shell/session, shell/accounts,
    // shell/settings_snapshot, shell/small_commands).
    std::function<void(const std::string& server)> add_runtime_capability;  // grant a server's pages
    std::function<bool()> autostart_enabled;
    // The live subsystem's half of a session: the background record and the
    // handle (stop cell starting at the given epoch), the detached background
    // task, and the stop signal (all ones into the stop cell).
    std::function<std::shared_ptr<SessionHandle>(const SessionStart&)> make_session;
    std::function<void(const std::shared_ptr<SessionHandle>&)> spawn_session;
    std::function<void(SessionHandle&)> signal_session_stop;
    // The sync controller's copy of the session (none when it ends) and server.
    std::function<void(std::optional<net::TarselSession>, const std::string& server)> set_sync_session;
    std::function<void()> close_secure_browsers;
    // The notifier's abilities (actions, inline reply); none without a notifier.
    std::function<std::optional<std::pair<bool, bool>>()> notifier_capabilities;
    std::function<core::json::Value()> sync_status;          // the object `sync_status` answers
    std::function<std::string()> device_name;
    // Shows the web application's notification (already cut) through the notifier:
    // tag, title, body; an error text when no notifier exists.
    std::function<core::Status(const std::string& tag, const std::string& title, const std::string& body)>
        show_web_notification;
    std::function<void()> pick_and_open_file;                 // the office document picker
  } hooks;

  // Counts hides and showings of the main window, so a memory-saver timer can
  // tell whether the window was shown again since its hide.
  std::atomic<std::uint64_t> main_window_generation{0};

  // The managed server, else the user's; none when neither is set.
  std::optional<std::string> server_url() const;
  // The managed channel (even empty), else the user's, else "stable".
  std::string update_channel() const;
  bool memory_saver_enabled() const;
  DesktopState conn_state_get() const { return conn_state.get(); }
};

}  // namespace zelvane::shell
