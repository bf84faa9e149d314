#include "tray/tray_subsystem.hpp"

#include <memory>
#include <utility>

#include "runtime/ui.hpp"
#include "shell/dispatcher.hpp"
#include "tray/brand.hpp"
#include "tray/tray.hpp"
#include "tray/unread.hpp"

namespace zelvane::tray {

core::Status TraySubsystem::build() {
  TrayActions actions;
  // The program's own start-at-login facility lives as long as the process.
  if (autostart_) actions.autostart = std::shared_ptr<core::AutostartFacility>(std::shared_ptr<void>(), autostart_);
  auto host = make_desktop_tray(state_, std::move(actions));
  if (!host) return std::unexpected(host.error());
  (*host)->default_icon = default_icon_;
  return setup(*host);
}

core::Status TraySubsystem::setup(std::shared_ptr<TrayHost> host) {
  host_.set(host);
  shell::State& state = state_;
  auto menu = build_tray_menu(state);
  if (!menu) return std::unexpected(menu.error());
  auto created = runtime::ui::call([&]() -> core::Status {
    TrayBackend::IconSetup setup;
    setup.id = std::string(kTrayIconId);
    setup.tooltip = "Zelvane Tarsel";
    setup.menu = *menu;
    setup.image = host->default_icon;
    setup.on_menu = [&state](std::string_view id) { on_menu_event(state, id); };
    setup.on_icon = [&state](const TrayIconEvent& e) { on_tray_icon_event(state, e); };
    auto st = host->backend().create_icon(std::move(setup));
    if (st) host->current_menu = *menu;
    return st;
  });
  if (!created) return created;
  refresh_tray_status(state);
  return {};
}

void TraySubsystem::refresh() { refresh_tray(state_); }

void TraySubsystem::refresh_status() { refresh_tray_status(state_); }

void TraySubsystem::set_unread(std::uint32_t count) { tray::set_unread(state_, count); }

void TraySubsystem::apply_brand() { tray::apply_brand(state_); }

core::json::Value TraySubsystem::brand() { return get_brand(state_); }

void TraySubsystem::start_refresh_loop() { start_tray_refresh_loop(state_); }

core::Status register_tray_commands(shell::CommandDispatcher& d) {
  const core::Status results[] = {
      d.register_body("set_brand",
                      [](const shell::Call& c) -> shell::Outcome {
                        set_brand(*c.state, BrandInput{c.args.str("name"), c.args.boolean("custom"),
                                                       c.args.opt_str("icon")});
                        return core::json::Value(nullptr);
                      }),
      d.register_body("get_brand", [](const shell::Call& c) -> shell::Outcome { return get_brand(*c.state); }),
      d.register_body("set_badge",
                      [](const shell::Call& c) -> shell::Outcome {
                        set_badge(*c.state, c.args.u32("count"));
                        return core::json::Value(nullptr);
                      }),
  };
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace zelvane::tray
