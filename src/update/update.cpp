#include "update/update.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/url.hpp"
#include "manifest/identity.hpp"
#include "runtime/runtime.hpp"
#include "webshell/shell.hpp"
#include "runtime/ui.hpp"
#include "update/update_subsystem.hpp"
#include "webshell/window.hpp"

namespace zelvane::update {

namespace {

CheckOutcome outcome_of(const std::expected<std::optional<UpdateInfo>, std::string>& result) {
  CheckOutcome o;
  if (!result) {
    o.kind = CheckOutcome::Kind::Failed;
    o.reason = result.error();
  } else if (*result) {
    o.kind = CheckOutcome::Kind::Available;
    o.version = (*result)->version;
    o.notes = (*result)->notes;
  }
  return o;
}

shell::UpdateStatus status_of(const CheckOutcome& o) {
  switch (o.kind) {
    case CheckOutcome::Kind::UpToDate: return shell::UpdateStatus::up_to_date();
    case CheckOutcome::Kind::Available: return shell::UpdateStatus::available(o.version);
    case CheckOutcome::Kind::Managed: return shell::UpdateStatus::managed();
    case CheckOutcome::Kind::Failed: return shell::UpdateStatus::failed(o.reason);
  }
  return {};
}

void show_update_dialog(shell::State& state, const DialogTexts& texts, const std::optional<std::string>& parent) {
  auto up = updater_of(state);
  if (!up || !up->show_dialog) return;
  shell::State* st = &state;
  up->show_dialog(texts, parent,
                  [st, action = texts.action, ok = texts.ok_label, parent](DialogAnswer answer) {
                    on_update_dialog_answer(*st, answer, action, ok, parent);
                  });
}

// min(done * 100 / total, 100) without overflow.
unsigned percent_of(std::uint64_t done, std::uint64_t total) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = done > max / 100 ? max : done * 100;
  const std::uint64_t p = scaled / total;
  return static_cast<unsigned>(p > 100 ? 100 : p);
}

}  // namespace

std::optional<std::optional<unsigned>> DownloadProgress::feed(std::uint64_t chunk,
                                                             std::optional<std::uint64_t> total) {
  received_ += chunk;
  std::optional<unsigned> pct;
  if (total && *total != 0) pct = percent_of(received_, *total);
  if (published_ && *published_ == pct) return std::nullopt;
  published_ = pct;
  return published_;
}

std::shared_ptr<Updater> make_updater(const manifest::AppContext& context, shell::State& state) {
  auto up = std::make_shared<Updater>();
  up->version = context.version;
  up->pubkey = context.updater_pubkey;
  up->download_dir = state.data_dir / "updates";
  shell::State* st = &state;
  up->emit = [st](std::string label, std::string event, std::string payload) {
    runtime::ui::post([st, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
      if (st->shell) (void)st->shell->emit(label, event, payload);
    });
  };
  up->show_dialog = [st](const DialogTexts& texts, std::optional<std::string> parent,
                         std::function<void(DialogAnswer)> answer) {
    runtime::ui::post([st, texts, parent = std::move(parent), answer = std::move(answer)]() mutable {
      GtkWindow* parent_window = nullptr;
      if (parent && st->shell) {
        if (webshell::Window* w = st->shell->find(*parent); w && w->is_visible()) parent_window = w->gtk_window();
      }
      show_message_dialog(parent_window, texts, std::move(answer));
    });
  };
  return up;
}

// ---- status ----

bool begin_update_status(shell::State& state, shell::UpdateStatus status) {
  const bool stored = state.update_status.with([&](shell::UpdateStatus& current) {
    if (is_busy(current)) return false;
    current = std::move(status);
    return true;
  });
  if (stored) publish_update_status(state);
  return stored;
}

void set_update_status(shell::State& state, shell::UpdateStatus status) {
  state.update_status.set(std::move(status));
  publish_update_status(state);
}

void publish_update_status(shell::State& state) {
  const shell::UpdateStatus status = state.update_status.get();
  if (auto up = updater_of(state); up && up->emit) up->emit("about", "zelvane://update", update_status_json(status));
  update_tray_items(state);
}

void update_tray_items(shell::State& state) {
  const bool pending = state.pending_update.get() != nullptr;
  const shell::UpdateStatus status = state.update_status.get();
  const auto texts = tray::tray_update_entries(state.lang, status, !state.managed.disable_auto_update, pending);
  if (auto up = updater_of(state); up && up->apply_tray) up->apply_tray(texts);
}

// ---- check ----

std::string update_endpoint(std::string_view server, std::string_view channel) {
  return std::string(server) + "/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}?channel=" +
         core::form_urlencode(channel) + "&bundle={{bundle_type}}";
}

std::expected<std::optional<UpdateInfo>, std::string> build_updater(shell::State& state) {
  auto up = updater_of(state);
  const auto server = state.server_url();
  if (!server) return std::unexpected(std::string("no_server"));
  // The page may ask for checks at will and the server answers what it
  // likes: the check's lines keep to a few a minute.
  static auto* gate = new log::RecordGate(log::Level::Warn, log::target::app, "güncelleme denetimi");
  const core::Clock& clock = up && up->clock ? *up->clock : core::system_clock();
  const auto fail = [&clock](const std::string& reason, const std::string& text) {
    if (gate->admit(clock.steady_now())) {
      log::warn(log::target::app, "güncelleme denetimi başarısız ({}): {}", reason, text);
    }
    return std::unexpected(reason);
  };
  if (!up) return fail("other", "updater is not configured");

  const std::string endpoint = update_endpoint(*server, state.update_channel());
  if (auto parsed = core::parse_url(endpoint); !parsed) return fail("server", parsed.error().text());
  UpdateTarget target{up->target, up->arch, up->version, up->install_kind(up->executable())};
  const auto url = core::parse_url(fill_endpoint(endpoint, target));
  if (!url) return fail("server", url.error().text());

  const auto proxy = choose_update_proxy(state.net, *url);
  auto client = build_update_client(state.net, proxy);
  if (!client) return fail("other", client.error());
  auto release = fetch_release(**client, url->href(), target);
  if (!release) return fail(release.error().reason, release.error().text);
  if (!*release) return std::optional<UpdateInfo>{};

  if (state.managed.update_from_server_only) {
    const auto server_url = core::parse_url(*server);
    const auto package_url = core::parse_url((*release)->url);
    if (!server_url || !package_url || !core::same_origin(*server_url, *package_url)) {
      if (gate->admit(clock.steady_now())) {
        log::warn(log::target::app, "güncelleme paketi Tarsel dışı kökende ({}); yok sayıldı",
                  package_url ? package_url->origin() : (*release)->url);
      }
      return std::optional<UpdateInfo>{};
    }
  }
  UpdateInfo info{(*release)->version, (*release)->notes};
  state.pending_update.set(std::make_shared<PendingUpdate>(PendingUpdate{std::move(**release)}));
  update_tray_items(state);
  return std::optional<UpdateInfo>{std::move(info)};
}

std::expected<std::optional<UpdateInfo>, std::string> update_check(shell::State& state,
                                                                   const std::optional<std::string>& parent) {
  auto up = updater_of(state);
  const std::string version = up ? up->version : std::string();
  if (state.managed.disable_auto_update) {
    set_update_status(state, shell::UpdateStatus::managed());
    CheckOutcome managed;
    managed.kind = CheckOutcome::Kind::Managed;
    show_update_dialog(state, update_dialog_texts(state.lang, managed, version, state.server_url()), parent);
    return std::unexpected(std::string("managed"));
  }
  if (!begin_update_status(state, shell::UpdateStatus::checking())) return std::unexpected(std::string("busy"));
  auto result = build_updater(state);
  const CheckOutcome outcome = outcome_of(result);
  set_update_status(state, status_of(outcome));
  show_update_dialog(state, update_dialog_texts(state.lang, outcome, version, state.server_url()), parent);
  return result;
}

// ---- install ----

core::Status update_install(shell::State& state, bool dialogs) {
  if (!begin_update_status(state, shell::UpdateStatus::downloading(std::nullopt))) return core::fail("busy");
  std::shared_ptr<PendingUpdate> pending = state.pending_update.exchange(nullptr);
  if (!pending) {
    set_update_status(state, shell::UpdateStatus::idle());
    return core::fail("no update");
  }
  update_tray_items(state);
  auto up = updater_of(state);

  // install_update is a page's to repeat, and the failure comes back with
  // the update each time: the lines keep to a few a minute.
  static auto* gate = new log::RecordGate(log::Level::Warn, log::target::app, "güncelleme yüklemesi");
  const auto fail = [&](const UpdateFailure& f) -> core::Status {
    const core::Clock& clock = up && up->clock ? *up->clock : core::system_clock();
    if (gate->admit(clock.steady_now())) log::warn(log::target::app, "güncelleme yüklenemedi ({}): {}", f.reason, f.text);
    // A check that ran meanwhile may have stored a newer update: keep that one.
    state.pending_update.with([&](std::shared_ptr<PendingUpdate>& slot) {
      if (!slot) slot = pending;
    });
    set_update_status(state, shell::UpdateStatus::install_failed(f.reason));
    if (dialogs) show_update_dialog(state, install_failed_dialog_texts(state.lang, f.reason, state.server_url()),
                                    std::nullopt);
    return core::fail(f.reason);
  };
  if (!up) return fail({"other", "updater is not configured"});

  const Release& release = pending->release;
  const auto exe = up->executable();
  const InstallKind kind = up->install_kind(exe);

  std::error_code ec;
  std::filesystem::create_directories(up->download_dir, ec);
  if (ec) return fail({"other", "cannot create " + up->download_dir.string() + ": " + ec.message()});
  ::chmod(up->download_dir.c_str(), 0700);
  const auto file = up->download_dir / (kind == InstallKind::Deb ? "update.deb" : "update.bin");
  // A failed attempt leaves no package behind; a successful one removes it
  // itself, since the restart replaces the process before this would run.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code e;
      std::filesystem::remove(path, e);
    }
  } cleanup{file};

  const auto server = state.server_url();
  const auto parsed = core::parse_url(release.url);
  if (!parsed) return fail({"server", "package URL is invalid"});
  auto client = build_update_client(state.net, choose_update_proxy(state.net, *parsed));
  if (!client) return fail({"other", client.error()});

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  up->cancel.set(cancel);
  DownloadProgress progress;
  DownloadControl control;
  control.cancel = cancel;
  control.on_chunk = [&](std::uint64_t len, std::optional<std::uint64_t> total) {
    if (auto pct = progress.feed(len, total)) set_update_status(state, shell::UpdateStatus::downloading(*pct));
  };
  auto downloaded = download_package(**client, release.url, file, control);
  up->cancel.set(nullptr);
  if (!downloaded) return fail(downloaded.error());

  set_update_status(state, shell::UpdateStatus::installing());
  if (auto ok = verify_package(up->pubkey, release, file, kind); !ok) return fail(ok.error());
  auto installed = kind == InstallKind::Deb ? install_deb(file, up->run_program) : replace_binary(exe, file);
  if (!installed) return fail(installed.error());

  log::info(log::target::app, "güncelleme yüklendi: {}; yeniden başlatılıyor", release.version);
  // The package is as large as the program: it must not outlive the restart.
  if (std::error_code rm; !std::filesystem::remove(file, rm) && rm) {
    log::warn(log::target::app, "güncelleme paketi silinemedi ({}): {}", file.string(), rm.message());
  }
  // The real restart replaces the process; a stand-in that reports success returns here.
  auto restarted = up->restart ? up->restart(exe) : core::Status(core::fail("no restart"));
  if (restarted) return {};
  return fail({"other", "restart failed: " + restarted.error().text()});
}

void cancel_update_download(shell::State& state) {
  auto up = updater_of(state);
  if (!up) return;
  if (auto flag = up->cancel.get()) flag->store(true);
}

// ---- commands and tasks ----

void check_update(shell::State& state, std::string caller_label, CheckDone done) {
  shell::State* st = &state;
  auto run = [st, label = std::move(caller_label), done = std::move(done)] {
    auto r = update_check(*st, label);
    if (done) done(std::move(r));
  };
  if (!state.runtime || !state.runtime->post_blocking(run)) {
    if (done) done(std::unexpected(std::string("other")));
  }
}

void install_update(shell::State& state, std::function<void(core::Status)> done) {
  shell::State* st = &state;
  auto run = [st, done = std::move(done)] {
    auto r = update_install(*st, false);
    if (done) done(std::move(r));
  };
  if (!state.runtime || !state.runtime->post_blocking(run)) {
    if (done) done(core::fail("other"));
  }
}

std::string update_info_json(const std::optional<UpdateInfo>& info) {
  if (!info) return "null";
  nlohmann::ordered_json j;
  j["version"] = info->version;
  if (info->notes) j["notes"] = *info->notes;
  else j["notes"] = nullptr;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void update_check_task(shell::State& state, std::optional<std::string> parent) {
  shell::State* st = &state;
  if (state.runtime) state.runtime->post_blocking([st, parent = std::move(parent)] { (void)update_check(*st, parent); });
}

void update_install_task(shell::State& state) {
  shell::State* st = &state;
  if (state.runtime) state.runtime->post_blocking([st] { (void)update_install(*st, true); });
}

void on_update_dialog_answer(shell::State& state, const DialogAnswer& answer, DialogAction action, const std::string& ok_label,
                             const std::optional<std::string>& parent) {
  if (!first_button_chosen(answer, ok_label)) return;
  if (action == DialogAction::Install) update_install_task(state);
  else if (action == DialogAction::Retry) update_check_task(state, parent);
}

}  // namespace zelvane::update
