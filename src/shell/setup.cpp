#include "shell/setup.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "core/dirs.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/managed.hpp"
#include "core/settings.hpp"
#include "manifest/identity.hpp"
#include "net/http_client.hpp"
#include "net/pac/sources.hpp"
#include "net/pac/worker.hpp"
#include "net/token_store.hpp"
#include "shell/discovery.hpp"
#include "shell/run.hpp"
#include "shell/shell.hpp"
#include "shell/state.hpp"
#include "zelvane/version.hpp"

namespace zelvane::shell {

namespace {

// Starts the "zelvane-pac" worker for the location and returns the handle the
// clients ask. A worker that cannot start still leaves a handle: its queries
// go unanswered and connect directly after the wait.
std::shared_ptr<net::PacHandle> start_pac_worker(const std::string& location, const std::optional<std::string>& ca_file) {
  auto [sender, receiver] = net::pac::make_pac_channel();
  net::pac::PacFetchOptions fetch{ca_file, [](const std::string& path) { return net::load_ca_file(path); }};
  (void)net::pac::spawn_pac_worker(std::move(receiver),
                                   [location, fetch] { return net::pac::load_pac_script(location, fetch); });
  return std::make_shared<net::PacHandle>(std::move(sender));
}

// Without the window subsystem's builder the main window is a plain labelled
// window on the start page.
core::Status default_main_window(AppParts& parts, const std::string& url, bool hidden) {
  WindowOptions opt;
  opt.label = "main";
  opt.title = parts.state ? parts.state->product_name.get() : std::string(kAppName);
  opt.width = 1200;
  opt.height = 800;
  opt.min_width = 800;
  opt.min_height = 600;
  opt.url = url;
  opt.visible = !hidden;
  auto w = parts.shell->create_window(opt);
  if (!w) return std::unexpected(w.error());
  return {};
}

}  // namespace

bool probe_notification_actions() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  bool actions = false;
  GVariantIter* iter = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &cap)) {
    if (std::string_view(cap) == "actions") actions = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return actions;
}

core::Status setup(AppParts& parts, StartArgs args, const std::vector<std::function<void(AppParts&)>>& wirings) {
  // 1. Directories.
  auto dirs = core::resolve_app_dirs(core::EnvSnapshot::from_process());
  if (!dirs) return std::unexpected(dirs.error());
  // 2-3. Log directory and log (failures leave the log without a file).
  log::install_file_logger(dirs->log_dir);
  // 4. Start line.
  log::info(log::target::app, "başlatıldı: sürüm {} {}", parts.manifest->version, kOsName);
  // 5-6. Managed configuration, its server normalised (or dropped).
  core::Managed managed = core::load_managed();
  // 7. Settings path.
  const auto settings_path = dirs->settings_path();
  // 8. Proxy auto-config.
  std::shared_ptr<net::PacHandle> pac;
  if (auto location = net::pac::find_pac_location({managed.proxy, managed.pac_url})) {
    // The location may carry a user name and password: those stay out of the log.
    log::info(log::target::net, "PAC etkin: {}", net::pac::pac_location_for_log(*location));
    pac = start_pac_worker(*location, managed.ca_file);
  }
  // 9. Network configuration.
  net::NetConfig net;
  net.user_agent = fmt::format("ZelvaneTarselDesktop/{} ({})", parts.manifest->version, kOsName);
  net.proxy = managed.proxy;
  net.no_proxy = managed.no_proxy;
  net.ca_file = managed.ca_file;
  net.pac = std::move(pac);
  // 10. Language.
  const core::Lang lang = core::choose_lang();
  // 11. Settings: file, backup or defaults; accounts tidied.
  core::Settings settings = core::load_settings(settings_path);
  // 12. Token store.
  std::shared_ptr<net::TokenStore> tokens = std::make_shared<net::KeyringTokenStore>(dirs->config_dir);
  // 13. Side files.
  auto office_links = read_office_links(dirs->data_dir / "office-links.json");
  // 14-15. State (the sync pieces are the sync subsystem's: its wiring fills them).
  auto state = std::make_shared<State>(State::Init{std::move(settings), managed, settings_path, dirs->data_dir,
                                                   dirs->log_dir, std::move(net), std::move(tokens), lang});
  state->office_links.set(std::move(office_links));
  state->shell = parts.shell;
  state->app = parts.app;
  state->runtime = parts.runtime;
  parts.registry->put<State>(state);
  parts.state = state.get();
  parts.dispatcher->env().state = state.get();
  for (const auto& wire : wirings) wire(parts);
  // 16. Share panel.
  auto panel = std::make_shared<SharePanelSeed>();
  panel->path = dirs->config_dir / "share-panel.json";
  if (auto pos = read_panel_pos(panel->path)) {
    panel->x = pos->x;
    panel->y = pos->y;
  }
  if (!parts.registry->get<SharePanelSeed>()) parts.registry->put(panel);
  // 17. Remote control.
  if (!parts.registry->get<ControlSeed>()) parts.registry->put(std::make_shared<ControlSeed>(ControlSeed{1, static_cast<int>(lang)}));
  // 18-20. Notifier.
  const bool actions = probe_notification_actions();
  log::info(log::target::notify, "bildirim arka ucu: {}", "freedesktop");
  if (state->hooks.create_notifier) state->hooks.create_notifier(actions);
  // 21. Start at login, when the administrator decides it.
  if (managed.autostart && parts.autostart) core::set_autostart(*parts.autostart, *managed.autostart);
  // 22. Tray.
  if (state->hooks.build_tray) {
    if (auto st = state->hooks.build_tray(); !st) return st;
  }
  // 23. The configured server's command grant.
  const auto server = state->server_url();
  if (server) (void)manifest::add_runtime_capability(*parts.permissions, *server);
  // 24. Brand.
  if (state->hooks.apply_brand) state->hooks.apply_brand();
  // 25. Start page.
  const std::string page = server ? "app://localhost/splash.html" : "app://localhost/index.html";
  // 26. Session.
  if (state->hooks.restart_session) state->hooks.restart_session();
  // 27. Main window: a hidden start with the memory saver on and a session
  // running leaves it unbuilt until it is first shown.
  const bool defer = args.hidden && state->memory_saver_enabled() && state->session.get() != nullptr;
  if (!defer) {
    if (state->hooks.build_main_window) {
      if (auto st = state->hooks.build_main_window(page); !st) return st;
      if (args.hidden) {
        if (Window* w = parts.shell->find("main")) w->hide();
      }
    } else if (auto st = default_main_window(parts, page, args.hidden); !st) {
      return st;
    }
  }
  // 28. Deep links.
  if (parts.deep_links) {
    for (const auto& scheme : parts.manifest->deep_link_schemes) {
      if (!parts.deep_links->register_scheme(scheme)) break;
    }
    parts.deep_links->listen([state](const std::string& payload) {
      if (state->hooks.on_deep_link) state->hooks.on_deep_link(payload);
    });
    if (auto urls = parts.deep_links->start_urls(); urls && state->hooks.handle_deep_link) {
      for (const auto& url : *urls) state->hooks.handle_deep_link(url);
    }
  }
  // 29. Documents given at start.
  if (!args.files.empty() && state->hooks.queue_office_files) state->hooks.queue_office_files(args.files);
  // 30. Background loops.
  if (state->hooks.update_loop) state->hooks.update_loop();
  if (state->hooks.tray_refresh_loop) state->hooks.tray_refresh_loop();
  return {};
}

}  // namespace zelvane::shell
