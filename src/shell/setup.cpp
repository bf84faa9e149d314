#include "shell/setup.hpp"

#include <fmt/format.h>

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
#include "shell/accounts.hpp"
#include "shell/server_address.hpp"
#include "shell/run.hpp"
#include "shell/session.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "manifest/permissions.hpp"
#include "office/office_api.hpp"
#include "windows/windows_api.hpp"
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

}  // namespace

core::Result<Foundation> read_foundation(AppParts& parts) {
  auto dirs = core::resolve_app_dirs(core::EnvSnapshot::from_process());
  if (!dirs) return std::unexpected(dirs.error());
  // A log directory that cannot be made leaves the log without a file.
  log::install_file_logger(dirs->log_dir);
  log::info(log::target::app, "başlatıldı: sürüm {} {}", parts.manifest->version, kOsName);
  // The administrator's configuration, its server normalised (or dropped).
  core::Managed managed = core::load_managed();
  std::shared_ptr<net::PacHandle> pac;
  net::pac::PacDesktop desktop;
  desktop.gsettings = parts.gnome_proxy;
  if (auto location = net::pac::find_pac_location({managed.proxy, managed.pac_url}, desktop)) {
    // The location may carry a user name and password: those stay out of the log.
    log::info(log::target::net, "PAC etkin: {}", net::pac::pac_location_for_log(*location));
    pac = start_pac_worker(*location, managed.ca_file);
  }
  net::NetConfig net;
  net.user_agent = fmt::format("ZelvaneTarselDesktop/{} ({})", parts.manifest->version, kOsName);
  net.proxy = managed.proxy;
  net.no_proxy = managed.no_proxy;
  net.ca_file = managed.ca_file;
  net.pac = std::move(pac);
  const core::Lang lang = core::choose_lang();
  // File, backup or defaults; accounts tidied.
  const auto settings_path = dirs->settings_path();
  core::Settings settings = core::load_settings(settings_path);
  std::shared_ptr<net::TokenStore> tokens = std::make_shared<net::KeyringTokenStore>(dirs->config_dir);
  State::Init init{std::move(settings), std::move(managed), settings_path, dirs->data_dir, dirs->log_dir,
                   std::move(net), std::move(tokens), lang};
  return Foundation{std::move(*dirs), std::move(init)};
}

State& make_state(AppParts& parts, Foundation foundation) {
  auto state = std::make_shared<State>(std::move(foundation.init));
  state->shell = parts.shell;
  state->app = parts.app;
  state->runtime = parts.runtime;
  state->permissions = parts.permissions;
  state->autostart = parts.autostart;
  parts.registry->put<State>(state);
  parts.state = state.get();
  parts.dispatcher->env().state = state.get();
  // The start page's check of the server runs beside the rest of set-up.
  begin_server_check(*state);
  return *state;
}

void apply_managed_autostart(AppParts& parts, State& state) {
  if (state.managed.autostart && parts.autostart) core::set_autostart(*parts.autostart, *state.managed.autostart);
}

void grant_server_pages(AppParts& parts, State& state) {
  if (const auto server = state.server_url()) (void)manifest::add_runtime_capability(*parts.permissions, *server);
}

core::Status open_main_window(AppParts& parts, State& state, const StartArgs& args) {
  const std::string page = state.server_url() ? kStartPageUrl : kConnectPageUrl;
  auto build = [shell = parts.shell, &state, page, hidden = args.hidden]() -> core::Status {
    if (auto st = state.windows().build_main_window(page); !st) return st;
    if (hidden) {
      if (webshell::Window* w = shell->find("main")) w->hide();
    }
    return {};
  };
  if (!args.hidden || !state.memory_saver_enabled()) return build();
  // Hidden with the memory saver on: no window while a session runs. The
  // session's token may still be on its way from the keyring; start-up does
  // not wait for it, the window follows once it is known.
  if (state.session_restarts.load() == 0) return state.session.get() ? core::Status{} : build();
  when_restarts_settled(state, [&state, build] {
    if (state.session.get()) return;
    if (auto st = build(); !st) log::warn(log::target::app, "ana pencere açılamadı: {}", st.error().message);
  });
  return {};
}

void take_deep_links(AppParts& parts, State& state) {
  if (!parts.deep_links) return;
  for (const auto& scheme : parts.manifest->deep_link_schemes) {
    if (!parts.deep_links->register_scheme(scheme)) break;
  }
  parts.deep_links->listen([&state](const std::string& payload) { state.windows().on_deep_link(payload); });
  if (auto urls = parts.deep_links->start_urls()) {
    for (const auto& url : *urls) state.windows().handle_deep_link(url);
  }
}

void queue_start_documents(State& state, const StartArgs& args) {
  if (!args.files.empty()) state.office().queue_files(args.files);
}

}  // namespace zelvane::shell
