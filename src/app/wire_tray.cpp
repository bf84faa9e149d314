// The tray, the unread count and the brand: the tray is built at set-up step
// 22 with the actions that exist in this program, the brand applied at step
// 24, the tray's refresh loop started at step 30.
//
// Actions that stay empty until their subsystems are wired: show_main_window,
// handle_deep_link, navigate_main, pick_and_open_file, save_local_copy,
// sync_pause_all, open_sync_folder, sync_summary, switch_account and
// build_main_window (the tray then rebuilds nothing for "add account").

#include <memory>
#include <optional>

#include "app/wiring.hpp"
#include "live/notification.hpp"
#include "manifest/identity.hpp"
#include "shell/brand.hpp"
#include "shell/tray.hpp"
#include "shell/unread.hpp"
#include "shell/update.hpp"

namespace zelvane::app {
namespace {

using shell::State;

std::optional<shell::RgbaImage> window_icon(const manifest::WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) return {};
  return shell::RgbaImage{icon.rgba, std::uint32_t(icon.width), std::uint32_t(icon.height)};
}

shell::TrayActions tray_actions(shell::AppParts& parts) {
  State* st = parts.state;
  shell::TrayActions a;
  a.check_update = [st] { shell::update_check_task(*st, std::nullopt); };
  a.install_update = [st] { shell::update_install_task(*st); };
  // The tray shows the updater's own texts for its two entries.
  a.update_texts = [](core::Lang lang, const shell::UpdateStatus& status, bool allowed, bool pending) {
    const auto t = shell::update_tray_texts(lang, status, allowed, pending);
    return shell::UpdateEntries{t.check_text, t.check_enabled, t.install_text, t.install_enabled};
  };
  a.set_notifier_icon = [st](std::optional<std::filesystem::path> path) {
    if (auto center = live::get_notifier(*st)) {
      center->notifier().set_default_icon(path ? std::optional<std::string>(path->string()) : std::nullopt);
    }
  };
  // The program's own start-at-login facility (it lives as long as the process).
  if (parts.autostart) a.autostart = std::shared_ptr<core::AutostartFacility>(std::shared_ptr<void>(), parts.autostart);
  return a;
}

const AddWiring kTray([](shell::AppParts& parts) {
  State* st = parts.state;
  shell::AppParts* p = &parts;
  st->hooks.build_tray = [st, p]() -> core::Status {
    auto host = shell::make_desktop_tray(*st, tray_actions(*p));
    if (!host) return std::unexpected(host.error());
    (*host)->default_icon = window_icon(p->manifest->default_window_icon);
    return shell::setup_tray(*st, *host);
  };
  st->hooks.apply_brand = [st] { shell::apply_brand(*st); };
  st->hooks.tray_refresh_loop = [st] { shell::start_tray_refresh_loop(*st); };

  auto& d = *parts.dispatcher;
  registered(d.register_body("set_brand",
                             [](const shell::Call& c) -> shell::Outcome {
                               shell::BrandInput in{c.args.str("name"), c.args.boolean("custom"),
                                                    c.args.opt_str("icon")};
                               shell::set_brand(*c.state, in);
                               return core::json::Value(nullptr);
                             }),
             "set_brand");
  registered(d.register_body("get_brand", [](const shell::Call& c) -> shell::Outcome { return shell::get_brand(*c.state); }),
             "get_brand");
  registered(d.register_body("set_badge",
                             [](const shell::Call& c) -> shell::Outcome {
                               shell::set_badge(*c.state, c.args.u32("count"));
                               return core::json::Value(nullptr);
                             }),
             "set_badge");
});

}  // namespace
}  // namespace zelvane::app
