#pragma once
// The tray as the rest of the program sees it (TrayApi), and the page commands
// it owns (set_brand, get_brand, set_badge).
//
// Threading: see TrayApi; the constructor runs once at set-up.

#include <memory>
#include <optional>

#include "core/autostart.hpp"
#include "core/error.hpp"
#include "shell/locked.hpp"
#include "shell/state.hpp"
#include "tray/tray_api.hpp"

namespace zelvane::shell {
class CommandDispatcher;
}  // namespace zelvane::shell

namespace zelvane::tray {

class TrayHost;

class TraySubsystem final : public TrayApi {
 public:
  // The desktop tray with the application's default window icon; the start
  // at login entry uses `autostart` (none when no home directory is known).
  TraySubsystem(shell::State& state, std::optional<shell::RgbaImage> default_icon, core::AutostartFacility* autostart)
      : state_(state), default_icon_(std::move(default_icon)), autostart_(autostart) {}

  core::Status build() override;
  void refresh() override;
  void refresh_status() override;
  void set_unread(std::uint32_t count) override;
  void apply_brand() override;
  core::json::Value brand() override;
  void start_refresh_loop() override;

  // At set-up: keeps the host, then gives it the first menu and the icon
  // "main-tray" with the tooltip "Zelvane Tarsel" and the default icon. Either
  // failure fails set-up. build() calls it with the desktop's tray.
  core::Status setup(std::shared_ptr<TrayHost> host);
  // The host given to setup; none before.
  std::shared_ptr<TrayHost> host() const { return host_.get(); }

 private:
  shell::State& state_;
  std::optional<shell::RgbaImage> default_icon_;
  core::AutostartFacility* autostart_;
  shell::Locked<std::shared_ptr<TrayHost>> host_;
};

core::Status register_tray_commands(shell::CommandDispatcher& dispatcher);

}  // namespace zelvane::tray
