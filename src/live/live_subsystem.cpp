#include "live/live_subsystem.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "live/actions.hpp"
#include "live/background.hpp"
#include "live/live_wiring.hpp"
#include "live/notifier_linux.hpp"
#include "live/session_handle.hpp"
#include "live/stop_cell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"
#include "shell/dispatcher.hpp"
#include "shell/session.hpp"
#include "shell/state.hpp"

namespace zelvane::live {

namespace {

constexpr std::size_t kWebTitleMaxChars = 200;
constexpr std::size_t kWebBodyMaxChars = 1000;
constexpr std::size_t kWebTagTitleChars = 40;

}  // namespace

core::Status web_notify(shell::State& state, std::string_view title, std::string_view body) {
  if (state.conn_state_get() == shell::DesktopState::Connected) return {};
  if (state.managed.notifications == false) return {};
  const std::string t = core::utf8_prefix(title, kWebTitleMaxChars);
  const std::string b = core::utf8_prefix(body, kWebBodyMaxChars);
  return state.live().show_web_notification("web:" + core::utf8_prefix(t, kWebTagTitleChars), t, b);
}

LiveSubsystem::LiveSubsystem(shell::State& state, runtime::Runtime& runtime) : state_(state), runtime_(runtime) {
  set_default_bg_hooks(make_bg_hooks(state, runtime));
}

void LiveSubsystem::create_notifier() {
  auto notifier = LinuxNotifier::create(on_notification_action(state_));
  log::info(log::target::notify, "bildirim arka ucu: {}", notifier->backend_name());
  install_notify_center(state_, std::move(notifier));
}

std::optional<NotifierCaps> LiveSubsystem::notifier_capabilities() {
  auto center = get_notifier(state_);
  if (!center) return std::nullopt;
  return center->notifier().capabilities();
}

void LiveSubsystem::set_notifier_icon(std::optional<std::filesystem::path> icon) {
  if (auto center = get_notifier(state_)) {
    center->notifier().set_default_icon(icon ? std::optional<std::string>(icon->string()) : std::nullopt);
  }
}

void LiveSubsystem::notify_system(const std::string& tag, const std::string& title, const std::string& body) {
  live::notify_system(state_, tag, title, body);
}

core::Status LiveSubsystem::show_web_notification(const std::string& tag, const std::string& title,
                                                  const std::string& body) {
  auto center = get_notifier(state_);
  if (!center) return core::fail("unavailable");
  Notification n;
  n.tag = tag;
  n.module = "web";
  n.title = title;
  n.body = body;
  NotifMeta meta;
  meta.link = "/activity";
  record_shown(state_, n, meta);
  // An empty de-duplication key: the same title again replaces the first on
  // the desktop (same tag) rather than being dropped.
  center->show_guarded(n, "", state_.lang);
  return {};
}

void LiveSubsystem::decline_call(const std::string& call_id) { spawn_decline_call(state_, call_id); }

std::shared_ptr<shell::SessionHandle> LiveSubsystem::make_session(const shell::SessionStart& start) {
  auto bg = make_bg_shared(state_, {start.server, start.token, start.user_id, start.tarsel.client, start.ws_client},
                           default_bg_hooks());
  // The shell took the epoch already; the cell starts at it.
  auto cell = std::make_shared<StopCell>(start.epoch);
  bg->stop = cell;
  return std::make_shared<shell::SessionHandle>(shell::SessionHandle{std::move(cell), std::move(bg)});
}

void LiveSubsystem::spawn_session(const std::shared_ptr<shell::SessionHandle>& handle) {
  if (!handle || !handle->bg || !handle->stop) {
    log::warn(log::target::bg, "arka plan bağlantısı başlatılamadı: no session");
    return;
  }
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_running_;
  }
  // Counted so that a quit can wait for the closing frame and the cursor.
  spawn_background_connection(runtime_.io(), handle->bg, [this] {
    std::lock_guard lock(tasks_mu_);
    --tasks_running_;
    tasks_cv_.notify_all();
  });
}

bool LiveSubsystem::wait_stopped(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool main = runtime::ui::is_main_thread();
  std::unique_lock lock(tasks_mu_);
  while (tasks_running_ > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (main) {
      // An ending task may still hand work to the main thread and wait for it.
      lock.unlock();
      runtime::ui::run_pending();
      lock.lock();
    }
    tasks_cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return tasks_running_ == 0; });
  }
  return true;
}

void LiveSubsystem::signal_session_stop(shell::SessionHandle& handle) { stop_background(handle); }

std::optional<net::TarselSession> LiveSubsystem::tarsel_snapshot() {
  auto handle = state_.session.get();
  if (!handle || !handle->bg) return std::nullopt;
  return handle->bg->tarsel;
}

void LiveSubsystem::set_session_notif_prefs(const core::NotifPrefs& prefs) {
  auto handle = state_.session.get();
  if (handle && handle->bg && handle->bg->notif_prefs) handle->bg->notif_prefs->set(prefs);
}

core::Status register_live_commands(shell::CommandDispatcher& d) {
  using shell::Call;
  const core::Status results[] = {
      d.register_body("test_notification",
                      [](const Call& c) { return shell::null_or_error(test_notification(*c.state)); }),
      d.register_body("quick_reply",
                      [](const Call& c) {
                        return shell::null_or_error(quick_reply(*c.state, c.args.str("key"), c.args.str("text")));
                      }),
      d.register_body("notify",
                      [](const Call& c) {
                        return shell::null_or_error(web_notify(*c.state, c.args.str("title"), c.args.str("body")));
                      }),
  };
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace zelvane::live
