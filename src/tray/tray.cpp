/*
 * Builds the tray menu from the program's state, keeps its changing lines current and carries out
 * its clicks. build_tray_menu gathers the inputs, has the backend build the widgets on the main
 * thread and publishes the handles in tray_items; refresh_tray hands that menu to the icon and
 * then calls refresh_tray_status, which rewrites texts through those handles without a rebuild.
 * on_menu_event maps an entry's id to a window, sync, office, update or account action. Settings
 * are copied under their mutex, which is released before the calls into the backend or other
 * subsystems.
 */
#include "tray/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <utility>

#include "core/log.hpp"
#include "webshell/opener.hpp"
#include "webshell/shell.hpp"
#include "runtime/ui.hpp"
#include "office/office_api.hpp"
#include "shell/accounts.hpp"
#include "sync/sync_api.hpp"
#include "tray/tray_subsystem.hpp"
#include "update/update_api.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::tray {

TrayHost::TrayHost(std::unique_ptr<TrayBackend> backend, std::unique_ptr<MainWindowPort> window, TrayActions actions)
    : backend_(std::move(backend)), window_(std::move(window)), actions_(std::move(actions)) {}

std::shared_ptr<TrayHost> tray_host(const shell::State& state) {
  const auto* self = dynamic_cast<const TraySubsystem*>(&state.tray_api());
  return self ? self->host() : nullptr;
}

namespace {

// An injected facility wins on every call. The XDG fallback is made once per process, and a failed
// attempt is kept as null too, so it isn't tried again; callers must handle null.
std::shared_ptr<core::AutostartFacility> autostart_facility(const TrayActions& actions) {
  if (actions.autostart) return actions.autostart;
  static std::shared_ptr<core::AutostartFacility> fallback = []() -> std::shared_ptr<core::AutostartFacility> {
    auto f = core::XdgAutostart::for_current_user(core::EnvSnapshot::from_process(), {"--hidden"});
    if (!f) return nullptr;
    return std::make_shared<core::XdgAutostart>(std::move(*f));
  }();
  return fallback;
}

UpdateEntries update_entries(shell::State& state) {
  // Each lock alone, one after the other.
  const bool pending = state.pending_update.get() != nullptr;
  const shell::UpdateStatus status = state.update_status.get();
  const bool checks_allowed = !state.managed.disable_auto_update;
  return tray_update_entries(state.lang, status, checks_allowed, pending);
}

// Menu label and click both ask this, so a click reverses the stored setting even when the label
// shown is out of date.
bool sync_paused(shell::State& state) {
  std::lock_guard lock(state.settings.mutex());
  return state.settings.record().sync.paused;
}

void open_about(shell::State& state) {
  webshell::Shell* shell = state.shell;
  if (!shell) return;
  if (webshell::Window* w = shell->find("about")) {
    w->focus();
    return;
  }
  webshell::WindowOptions o;
  o.label = "about";
  o.title = std::string(core::translate(state.lang, "about")) + " \u2014 " + state.product_name.get();
  o.width = 420;
  o.height = 460;
  o.url = "app://localhost/about.html";
  // Created hidden because the type hint and position below have to be in place before the window
  // is first shown.
  o.visible = false;
  o.resizable = false;
  auto w = shell->create_window(o);
  if (!w) return;
  GtkWindow* gw = (*w)->gtk_window();
  // A dialog hint keeps window managers from offering minimise and maximise.
  gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(gw, GTK_WIN_POS_CENTER_ALWAYS);
  (*w)->show();
  // Centre-always would make GTK centre the window again whenever its size changes, so it applies
  // to the first showing only.
  gtk_window_set_position(gw, GTK_WIN_POS_NONE);
}

void tray_add_account(shell::State& state) {
  constexpr const char* kAddPage = "app://localhost/index.html?add=1";
  webshell::Window* main = state.shell ? state.shell->find("main") : nullptr;
  if (!main) {
    // Built on the page and then shown like any request to see the window.
    if (state.windows().build_main_window(kAddPage)) state.windows().show_main_window();
    return;
  }
  main->load_url(kAddPage);
  state.windows().show_main_window();
}

void open_log_folder(shell::State& state, const TrayActions& actions) {
  if (actions.open_log_folder) {
    actions.open_log_folder();
    return;
  }
  (void)webshell::open_path(state.log_dir);
}

void quit(shell::State& state, const TrayActions& actions) {
  if (actions.quit) {
    actions.quit();
    return;
  }
  if (state.app) g_application_quit(G_APPLICATION(state.app));
}

}  // namespace

// The result is the display text for state.lang, ready for set_text, and not a key to translate.
std::string tray_status_key(const shell::State& state) {
  const bool has_session = state.session.get() != nullptr;
  return std::string(tray_status_text(state.lang, state.conn_state_get(), has_session));
}

// Pairs and the pause flag are copied under one lock, so they belong together, and status_table
// runs after it is released. Without an active server the list stays empty, which disables the
// pause entry in refresh_tray_status.
SyncSummary current_sync_summary(shell::State& state) {
  const auto server = state.server_url();
  std::vector<core::SyncPair> pairs;
  SyncSummary summary;
  {
    std::lock_guard lock(state.settings.mutex());
    pairs = state.settings.record().sync.pairs;
    summary.paused = state.settings.record().sync.paused;
  }
  if (server) summary.pairs = core::server_pairs(pairs, *server, state.sync().status_table(), summary.paused);
  return summary;
}

core::Result<std::shared_ptr<TrayMenu>> build_tray_menu(shell::State& state) {
  auto host = tray_host(state);
  if (!host) return core::fail("no tray");
  const TrayActions& actions = host->actions();

  TrayMenuInputs in;
  in.lang = state.lang;
  in.status_text = tray_status_key(state);
  in.sync_line = tray_sync_line(current_sync_summary(state), state.lang);
  if (auto facility = autostart_facility(actions)) in.autostart_on = core::autostart_enabled(*facility);
  in.update = update_entries(state);
  {
    std::lock_guard lock(state.settings.mutex());
    in.accounts = state.settings.record().accounts;
  }
  in.current_server = state.server_url();
  const auto model = tray_menu_model(in, state.managed);

  auto menu = runtime::ui::call([&] { return host->backend().build_menu(model); });
  if (!menu) return std::unexpected(menu.error());

  // These handles belong to a menu that isn't on the icon yet; the caller has to put it there, as
  // refresh_tray does.
  auto items = std::make_shared<TrayItems>();
  items->status_item = (*menu)->entry("status");
  items->sync_status_item = (*menu)->entry("sync_status");
  items->sync_toggle_item = (*menu)->entry("sync_toggle");
  items->check_update_item = (*menu)->entry("check_update");
  items->install_update_item = (*menu)->entry("install_update");
  state.tray_items.set(std::move(items));
  return menu;
}

void refresh_tray(shell::State& state) {
  auto menu = build_tray_menu(state);
  if (menu) {
    auto host = tray_host(state);
    (void)runtime::ui::call([&] {
      // Without an icon there is nothing to hold the menu. current_menu changes only after the
      // backend took the new one, because on_menu_event sets the check mark through it.
      if (!host->backend().has_icon(kTrayIconId)) return;
      if (host->backend().set_menu(kTrayIconId, *menu)) host->current_menu = *menu;
    });
  }
  // Runs after a failed build too, through the handles already stored, and picks up changes made
  // since the inputs were gathered.
  refresh_tray_status(state);
}

// Works on a snapshot of the handles, each of which may be null if the menu has no such entry. The
// update entries aren't touched here; a rebuild renews them.
void refresh_tray_status(shell::State& state) {
  const auto items = state.tray_items.get();
  if (!items) return;
  const auto status = items->status_item;
  const auto sync_status = items->sync_status_item;
  const auto toggle = items->sync_toggle_item;

  if (status) (void)status->set_text(tray_status_key(state));
  const SyncSummary summary = current_sync_summary(state);
  if (sync_status) (void)sync_status->set_text(tray_sync_line(summary, state.lang));
  if (toggle) {
    const bool paused = sync_paused(state);
    (void)toggle->set_text(core::translate(state.lang, paused ? "sync_resume" : "sync_pause"));
    // The administrator's switch wins over having pairs to pause.
    (void)toggle->set_enabled(!summary.pairs.empty() && !state.managed.disable_sync);
  }
}

void on_menu_event(shell::State& state, std::string_view id) {
  auto host = tray_host(state);
  // With no host, empty actions make logs, quit and autostart use their defaults.
  static const TrayActions none;
  const TrayActions& a = host ? host->actions() : none;

  windows::WindowsApi& windows = state.windows();
  if (id == "show") return windows.show_main_window();
  if (id == "compose") return windows.handle_deep_link("zelvanetarsel://mail/compose");
  if (id == "chat") return windows.handle_deep_link("zelvanetarsel://chat");
  if (id == "calendar") return windows.handle_deep_link("zelvanetarsel://calendar");
  if (id == "open_file") return state.office().pick_and_open_file();
  if (id == "save_local_copy") return state.office().save_local_copy();
  if (id == "sync_status" || id == "desktop_settings") return windows.navigate_main("/settings/desktop");
  if (id == "sync_toggle") {
    // The policy is checked again at the click, not only when the entry is enabled.
    if (state.managed.disable_sync) return;
    return state.sync().pause_all(!sync_paused(state));
  }
  if (id == "sync_open") return state.sync().open_folder();
  if (id == "autostart") {
    // A managed autostart value can't be changed from the menu.
    if (state.managed.autostart) return;
    auto facility = autostart_facility(a);
    if (!facility) return;
    core::set_autostart(*facility, !core::autostart_enabled(*facility));
    // The check mark follows what the desktop now says, also after a failure.
    if (host && host->current_menu)
      if (auto entry = host->current_menu->entry("autostart")) (void)entry->set_checked(core::autostart_enabled(*facility));
    return;
  }
  if (id == "check_update") return state.updates().check_now();
  if (id == "install_update") return state.updates().install();
  if (id == "about") return open_about(state);
  if (id == "logs") return open_log_folder(state, a);
  if (id == "quit") return quit(state, a);
  if (id == "add_account") return tray_add_account(state);
  if (id.starts_with("account:")) {
    const auto index = parse_account_index(id);
    if (!index) return;
    std::optional<std::string> server;
    {
      std::lock_guard lock(state.settings.mutex());
      const auto& accounts = state.settings.record().accounts;
      // The list may have shrunk since the menu was built: index 2 with two accounts left finds
      // nothing and the click is ignored. The address is copied so that activation runs without
      // the settings lock.
      if (*index < accounts.size()) server = accounts[*index].server;
    }
    // The user's click: not paced like a page's switch_account.
    if (server) (void)shell::activate_account(state, *server);
  }
}

void on_tray_icon_event(shell::State& state, const TrayIconEvent& event) {
  if (!icon_event_shows_main(event)) return;
  state.windows().show_main_window();
}

}  // namespace zelvane::tray
