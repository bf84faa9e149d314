#include "live/live_wiring.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

#include "core/log.hpp"
#include "live/badges.hpp"
#include "live/connection_state.hpp"
#include "live/dispatch.hpp"
#include "live/notification.hpp"
#include "live/sender_photo.hpp"
#include "live/session_handle.hpp"
#include "runtime/runtime.hpp"
#include "shell/session.hpp"
#include "shell/state.hpp"

namespace zelvane::live {

namespace {

// The record of the running session when it is `bg`: a photo fetch needs an
// owning pointer, and one for a session already replaced is not worth it.
std::shared_ptr<BgShared> current_owner(BgShared& bg) {
  if (bg.app == nullptr) return nullptr;
  auto handle = bg.app->session.get();
  if (!handle || handle->bg.get() != &bg) return nullptr;
  return handle->bg;
}

}  // namespace

bool dispatch_bg_event(BgShared& bg, std::string_view type, const nlohmann::ordered_json& value, bool catch_up) {
  // Dispatch only copies the desktop preferences; a copy behind a lock of
  // its own keeps the preference lock out of the shared lock's reach.
  core::NotifPrefs prefs = bg.notif_prefs ? bg.notif_prefs->get() : core::NotifPrefs{};
  std::mutex prefs_mu;

  DispatchContext ctx;
  ctx.shared = &bg.mu;
  ctx.server_prefs = &bg.shared.server_prefs;
  ctx.dnd = &bg.shared.dnd;
  ctx.conversations = &bg.shared.conversations;
  ctx.conv_fetched_at = &bg.shared.conv_fetched_at;
  ctx.shown = &bg.shared.shown;
  ctx.notif_prefs_mu = &prefs_mu;
  ctx.notif_prefs = &prefs;
  ctx.user_id = bg.user_id;
  ctx.lang = bg.lang;
  ctx.managed_previews = bg.managed_previews;
  ctx.avatar_dir = bg.avatar_dir;
  ctx.app = bg.app;
  ctx.clock = bg.env.clock;
  ctx.note_event_cursor = [&bg](std::int64_t cursor) { note_event_cursor(bg, cursor, false); };
  ctx.is_fresh_file = [](const std::filesystem::path& p) { return is_fresh_file(p); };
  ctx.fetch_sender_photo = [&bg](const std::string& user_id, Notification n, std::string dedup_key, NotifMeta meta) {
    shell::State* app = bg.app;
    if (app == nullptr) return;
    auto owner = current_owner(bg);
    if (!owner) {
      show_notification(*app, n, dedup_key, meta);
      return;
    }
    fetch_sender_photo(std::move(owner), user_id,
                       [app, n = std::move(n), dedup_key = std::move(dedup_key),
                        meta = std::move(meta)](std::optional<std::filesystem::path> photo) mutable {
                         if (photo) set_notification_image(n.image, *photo);
                         show_notification(*app, n, dedup_key, meta);
                       });
  };
  return dispatch_event(ctx, type, value, catch_up);
}

BgHooks make_bg_hooks(shell::State& state, runtime::Runtime& runtime) {
  BgHooks hooks;
  hooks.dispatch_event = &dispatch_bg_event;
  hooks.refresh_badges = [&runtime](std::shared_ptr<BgShared> bg, std::function<void()> done) {
    if (!bg || bg->app == nullptr) {
      done();
      return;
    }
    boost::asio::co_spawn(
        runtime.io(),
        [bg]() -> boost::asio::awaitable<void> { co_await refresh_badges(bg->tarsel, *bg->app); },
        [done = std::move(done)](std::exception_ptr) { done(); });
  };
  hooks.notify_system = [&state](std::string_view tag, std::string title, std::string body) {
    notify_system(state, std::string(tag), title, body);
  };
  // eval_main stays empty: the task then evaluates in the main window itself.
  return hooks;
}

}  // namespace zelvane::live
