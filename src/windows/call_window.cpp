#include "windows/call_window.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "core/i18n.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "windows/links.hpp"
#include "windows/navigation.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows.hpp"
#include "live/live_api.hpp"

namespace zelvane::shell {

namespace {

constexpr int kCallWidth = 360;
constexpr int kCallHeight = 150;
constexpr int kReplyWidth = 380;
constexpr int kReplyHeight = 210;
constexpr std::size_t kMaxLabels = 8;

std::string call_label(std::string_view id) { return fmt::format("call-{}", id); }

bool is_alnum_key(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::optional<MonitorArea> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);  // logical pixels already
  return MonitorArea{area.x, area.y, area.width, area.height};
}

bool valid_action(std::string_view action) {
  return action == "answer" || action == "answer-video" || action == "decline";
}

}  // namespace

std::string call_page_query(const CallInfo& info) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"id", info.call_id},
      {"caller", core::utf8_prefix(info.caller, 120)},
      {"video", info.video ? "1" : "0"},
      {"lang", info.lang.value_or("tr")},
  };
  if (info.ring) pairs.emplace_back("ring", "1");
  std::size_t seen = 0;
  for (const auto& [key, value] : info.labels) {
    if (seen++ >= kMaxLabels) break;
    if (!is_alnum_key(key)) continue;
    pairs.emplace_back("l_" + key, core::utf8_prefix(value, 80));
  }
  return core::build_query(pairs);
}

std::string call_window_title(const CallInfo& info) {
  auto it = info.labels.find("incoming");
  const std::string head = it != info.labels.end() ? it->second : std::string("Zelvane Tarsel");
  return fmt::format("{} — {}", head, core::utf8_prefix(info.caller, 60));
}

std::pair<int, int> call_window_position(const MonitorArea& m) {
  return {m.x + m.width - (kCallWidth + 20), m.y + m.height - (kCallHeight + 60)};
}

std::string quick_reply_query(std::string_view key, std::string_view title, std::string_view body,
                              std::string_view lang_code) {
  return core::build_query({{"key", std::string(key)},
                            {"title", core::utf8_prefix(title, 120)},
                            {"body", core::utf8_prefix(body, 300)},
                            {"lang", std::string(lang_code)}});
}

core::Status open_call_window(State& state, const CallInfo& info) {
  if (!core::is_valid_call_id(info.call_id)) return core::fail("invalid call");
  return ui::call([&]() -> core::Status {
    if (!state.shell) return core::fail("no window shell");
    const std::string label = call_label(info.call_id);
    if (Window* existing = state.shell->find(label)) {
      existing->focus();
      return {};
    }
    WindowOptions options;
    options.label = label;
    options.title = call_window_title(info);
    options.url = "app://localhost/call.html?" + call_page_query(info);
    options.width = kCallWidth;
    options.height = kCallHeight;
    options.resizable = false;
    options.dialog = true;
    options.always_on_top = true;
    options.all_workspaces = true;
    if (auto monitor = primary_monitor()) options.position = call_window_position(*monitor);
    auto built = state.shell->create_window(options);
    if (!built) return core::fail(built.error().text());
    (*built)->focus();
    return {};
  });
}

void close_call_window_by_id(State& state, std::string_view call_id) {
  if (!core::is_valid_call_id(call_id)) return;
  const std::string label = call_label(call_id);
  (void)ui::call([&] {
    if (!state.shell) return;
    if (Window* w = state.shell->find(label)) w->close();
  });
}

void deliver_call_action(State& state, std::string_view call_id_view, std::string_view action_view,
                         std::function<void(core::Status)> done) {
  auto finish = [done](core::Status status) {
    if (done) done(std::move(status));
  };
  const std::string id(call_id_view);
  const std::string action(action_view);
  if (!core::is_valid_call_id(id) || !valid_action(action)) {
    finish(core::fail("invalid"));
    return;
  }
  (void)ui::call([&] {
    Window* main = state.shell ? state.shell->find(kMainLabel) : nullptr;
    bool target = false;
    if (main && state.ui_ready) {
      const std::string current = main->url();
      const auto server = state.server_url();
      if (!current.empty() && server) {
        auto url = core::parse_url(current);
        target = url && same_origin(*server, *url);
      }
    }
    if (action != "decline") state.calls.with([&](auto& set) { set.insert(id); });
    if (target) {
      const std::string script = fmt::format(
          "window.__zelvaneCallAction ? window.__zelvaneCallAction({0}, {1}) : "
          "window.location.assign('/?call=' + encodeURIComponent({0}) + '&action=' + encodeURIComponent({1}))",
          json_string(id), json_string(action));
      State* s = &state;
      state.shell->eval(kMainLabel, script, [s, id, action, finish](core::Result<std::string> result) {
        if (!result) {
          finish(core::fail(result.error().text()));
          return;
        }
        if (action != "decline") show_main_window(*s);
        close_call_window_by_id(*s, id);
        finish({});
      });
      return;
    }
    if (action == "decline") {
      if (state.session.get()) state.live().decline_call(id);
    } else {
      navigate_main(state, fmt::format("/?call={}&action={}", id, action));
    }
    close_call_window_by_id(state, id);
    finish({});
  });
}

void open_quick_reply_window(State& state, std::string_view key, std::string_view title, std::string_view body) {
  const std::string url =
      "app://localhost/reply.html?" + quick_reply_query(key, title, body, core::lang_code(state.lang));
  auto status = ui::call([&]() -> core::Status {
    if (!state.shell) return core::fail("no window shell");
    if (Window* old = state.shell->find(kQuickReplyLabel)) old->close();
    WindowOptions options;
    options.label = std::string(kQuickReplyLabel);
    options.title = std::string(core::translate(state.lang, "act_reply"));
    options.url = url;
    options.width = kReplyWidth;
    options.height = kReplyHeight;
    options.resizable = false;
    options.dialog = true;
    options.always_on_top = true;
    options.centered = true;
    auto built = state.shell->create_window(options);
    if (!built) return core::fail(built.error().text());
    (*built)->focus();
    return {};
  });
  if (!status) log::warn(log::target::notify, "hızlı yanıt penceresi: {}", status.error().text());
}

core::Status show_call_window(State& state, const CallInfo& info) { return open_call_window(state, info); }

void close_call_window(State& state, std::string_view call_id) { close_call_window_by_id(state, call_id); }

void call_action(State& state, std::string_view call_id, std::string_view action,
                 std::function<void(core::Status)> done) {
  deliver_call_action(state, call_id, action, std::move(done));
}

}  // namespace zelvane::shell
