#include "app/program.hpp"

#include <optional>
#include <vector>

#include "control/control_commands.hpp"
#include "control/control_subsystem.hpp"
#include "live/live_subsystem.hpp"
#include "manifest/identity.hpp"
#include "office/office_commands.hpp"
#include "office/office_subsystem.hpp"
#include "runtime/runtime.hpp"
#include "securebrowser/secure_browser.hpp"
#include "shell/dispatcher.hpp"
#include "shell/session.hpp"
#include "shell/setup.hpp"
#include "shell/shell_commands.hpp"
#include "shell/state.hpp"
#include "tray/tray_subsystem.hpp"
#include "sync/app/sync_commands.hpp"
#include "sync/app/sync_subsystem.hpp"
#include "update/update_subsystem.hpp"
#include "windows/windows_subsystem.hpp"

namespace zelvane::app {

namespace {

using shell::AppParts;
using shell::State;

// Every subsystem of the program, built once and kept until the process ends.
struct Subsystems {
  Subsystems(AppParts& parts, State& state)
      : windows(state),
        tray(state, window_icon(parts.manifest->default_window_icon), parts.autostart),
        update(*parts.manifest, state),
        live(state, *parts.runtime),
        sync(state, *parts.runtime, sync::engine_round(parts.runtime->blocking_pool())),
        office(state, *parts.runtime),
        control(state, *parts.runtime, parts.shortcuts),
        secure_browser(state, *parts.runtime) {}

  windows::WindowsSubsystem windows;
  tray::TraySubsystem tray;
  update::UpdateSubsystem update;
  live::LiveSubsystem live;
  sync::SyncSubsystem sync;
  office::OfficeSubsystem office;
  control::ControlSubsystem control;
  securebrowser::SecureBrowserSubsystem secure_browser;

  static std::optional<shell::RgbaImage> window_icon(const manifest::WindowIcon& icon) {
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) return {};
    return shell::RgbaImage{icon.rgba, std::uint32_t(icon.width), std::uint32_t(icon.height)};
  }
};

core::Status register_commands(shell::CommandDispatcher& d) {
  for (auto* reg : {&shell::register_shell_commands, &windows::register_window_commands, &tray::register_tray_commands,
                    &update::register_update_commands, &live::register_live_commands,
                    &sync::register_sync_commands, &office::register_office_commands,
                    &control::register_control_commands, &securebrowser::register_secure_browser_commands}) {
    if (auto st = reg(d); !st) return st;
  }
  return {};
}

}  // namespace

core::Status assemble(AppParts& parts, shell::StartArgs args) {
  // What the program reads before anything runs: directories, log,
  // administrator's configuration, proxy auto-config, settings, tokens.
  auto foundation = shell::read_foundation(parts);
  if (!foundation) return std::unexpected(foundation.error());
  State& state = shell::make_state(parts, std::move(*foundation));

  // The subsystems, each offering itself to the others through State.
  auto* subsystems = new Subsystems(parts, state);
  state.connect({.windows = subsystems->windows,
                 .tray = subsystems->tray,
                 .update = subsystems->update,
                 .live = subsystems->live,
                 .sync = subsystems->sync,
                 .office = subsystems->office,
                 .control = subsystems->control,
                 .secure_browser = subsystems->secure_browser});
  if (auto st = register_commands(*parts.dispatcher); !st) return st;

  // The configured server's pages may call their commands from the first load on.
  shell::grant_server_pages(parts, state);

  // Desktop presence, the session, links, documents and the loops, in this
  // order; with the cached brand applied once the notifier and the tray can
  // show it. One step at a time, so the main window's web process is answered
  // between them.
  std::vector<shell::DeferredSetup> rest{
      [&state]() -> core::Status {
        state.live().create_notifier();
        return {};
      },
      [&parts, &state]() -> core::Status {
        shell::apply_managed_autostart(parts, state);
        return {};
      },
      [&state]() -> core::Status { return state.tray_api().build(); },
      [&state]() -> core::Status {
        state.tray_api().apply_brand();
        shell::restart_session(state);
        return {};
      }};
  shell::DeferredSetup links_and_loops = [&parts, &state, args]() -> core::Status {
    shell::take_deep_links(parts, state);
    shell::queue_start_documents(state, args);
    state.updates().start_loop();
    state.tray_api().start_refresh_loop();
    return {};
  };
  auto run_now = [](const std::vector<shell::DeferredSetup>& steps) -> core::Status {
    for (const auto& step : steps) {
      if (auto st = step(); !st) return st;
    }
    return {};
  };

  if (args.hidden) {
    // Nothing to show soon; a hidden start with the memory saver on decides
    // on its window once the session's token is known, so the session comes first.
    if (auto st = run_now(rest); !st) return st;
    if (auto st = shell::open_main_window(parts, state, args); !st) return st;
    return links_and_loops();
  }

  // The main window first, named by the cached brand: its web process starts
  // while the rest is set up.
  state.tray_api().apply_brand();
  if (auto st = shell::open_main_window(parts, state, args); !st) return st;
  rest.push_back(std::move(links_and_loops));
  if (!parts.defer) return run_now(rest);
  parts.defer(std::move(rest));
  return {};
}

}  // namespace zelvane::app
