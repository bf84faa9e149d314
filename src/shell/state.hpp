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
#include "net/net_config.hpp"
#include "net/token_store.hpp"
#include "shell/desktop_state.hpp"
#include "shell/locked.hpp"
#include "shell/update_status.hpp"

typedef struct _GtkApplication GtkApplication;

namespace zelvane::live {
class NotifyCenter;
class NotificationHistory;
}  // namespace zelvane::live
namespace zelvane::live {
class LiveApi;
}
namespace zelvane::sync {
class SyncApi;
}
namespace zelvane::office {
class OfficeApi;
}
namespace zelvane::control {
class ControlApi;
}
namespace zelvane::securebrowser {
class SecureBrowserApi;
}
namespace zelvane::manifest {
class PermissionAuthority;
}
namespace zelvane::core {
class AutostartFacility;
}

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::webshell {
class Shell;
class Window;
enum class WindowEvent;
}  // namespace zelvane::webshell

namespace zelvane::windows {
class WindowsApi;
}  // namespace zelvane::windows

namespace zelvane::tray {
class TrayApi;
struct TrayItems;  // handles of the tray entries that change
}  // namespace zelvane::tray

namespace zelvane::update {
class UpdateApi;
struct PendingUpdate;  // the update found by the last check
}  // namespace zelvane::update

namespace zelvane::shell {

struct SessionHandle;  // the running session: stop cell and shared background record
struct SessionStart;   // what a session is started with (shell/session.hpp)
struct ServerCheck;    // the start page's check of the server, begun at set-up (shell/server_address.hpp)

inline constexpr std::size_t MAX_ACCOUNTS = 16;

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
  Locked<std::shared_ptr<update::PendingUpdate>> pending_update;
  Locked<UpdateStatus> update_status;

  // Tray and brand.
  Locked<std::shared_ptr<tray::TrayItems>> tray_items;
  Locked<std::string> product_name{std::string("Zelvane Tarsel")};
  Locked<std::optional<RgbaImage>> brand_icon;

  // Session and notifications.
  Locked<std::shared_ptr<SessionHandle>> session;
  // Restarts look their token up off the main thread (shell/session.hpp).
  // Every stop of a session moves the generation on, so a lookup that ends
  // after a stop, a switch or a link starts nothing.
  std::atomic<std::uint64_t> session_generation{0};
  std::atomic<std::uint32_t> session_restarts{0};
  Locked<std::vector<std::function<void()>>> restart_waiters;
  Locked<std::shared_ptr<ServerCheck>> server_check;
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
  webshell::Shell* shell = nullptr;
  GtkApplication* app = nullptr;
  runtime::Runtime* runtime = nullptr;

  Locked<DesktopState> conn_state{DesktopState::Idle};
  const core::Lang sync_lang;
  const core::Lang lang;

  std::atomic<std::uint32_t> unread{0};
  std::atomic<std::uint32_t> window_seq{0};
  std::atomic<std::uint32_t> session_epoch{1};
  std::atomic<bool> still_running_shown{false};
  std::atomic<bool> ui_ready{false};
  std::atomic<bool> session_expired_notified{false};

  // The other subsystems, as each offers itself to the rest (see each
  // interface's header). The composition root connects all of them once,
  // before any command, callback or task can run; none is optional.
  struct Connections {
    windows::WindowsApi& windows;
    tray::TrayApi& tray;
    update::UpdateApi& update;
    live::LiveApi& live;
    sync::SyncApi& sync;
    office::OfficeApi& office;
    control::ControlApi& control;
    securebrowser::SecureBrowserApi& secure_browser;
  };
  void connect(const Connections& connections);
  bool connected() const { return connections_.has_value(); }
  windows::WindowsApi& windows() const { return connection().windows; }
  tray::TrayApi& tray_api() const { return connection().tray; }
  update::UpdateApi& updates() const { return connection().update; }
  live::LiveApi& live() const { return connection().live; }
  sync::SyncApi& sync() const { return connection().sync; }
  office::OfficeApi& office() const { return connection().office; }
  control::ControlApi& control() const { return connection().control; }
  securebrowser::SecureBrowserApi& secure_browser() const { return connection().secure_browser; }

  // Granting a server's pages the command set, and start at login; set by
  // set-up from the program's own facilities (the autostart one may be absent
  // when no home directory is known).
  manifest::PermissionAuthority* permissions = nullptr;
  core::AutostartFacility* autostart = nullptr;

  // The managed server, else the user's; none when neither is set.
  std::optional<std::string> server_url() const;
  // The managed channel (even empty), else the user's, else "stable".
  std::string update_channel() const;
  bool memory_saver_enabled() const;
  DesktopState conn_state_get() const { return conn_state.get(); }

 private:
  const Connections& connection() const;
  std::optional<Connections> connections_;
};

}  // namespace zelvane::shell
