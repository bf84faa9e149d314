#include "windows/call_window.hpp"

#include "windows/call_queue.hpp"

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
#include "windows/windows_subsystem.hpp"
#include "live/live_api.hpp"

namespace zelvane::windows {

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

namespace {

// Main thread only: the rings waiting for their window and the idle source
// that builds them, one per main-loop turn.
struct CallBuilder {
  CallWindowQueue queue;
  shell::State* state = nullptr;
  guint idle = 0;
  bool full_noted = false;
};

CallBuilder& builder() {
  static CallBuilder* b = new CallBuilder;  // never destroyed: an idle source may still point at it
  return *b;
}

std::size_t open_call_windows(const shell::State& state) {
  std::size_t n = 0;
  for (const auto& label : state.shell->labels()) {
    if (label.starts_with("call-")) ++n;
  }
  return n;
}

core::Status build_call_window(shell::State& state, const CallInfo& info) {
  webshell::WindowOptions options;
  options.label = call_label(info.call_id);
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
}

// At the idle priority, below redraws: the window built in one turn is laid
// out and drawn before the next one is built.
gboolean build_next_call_window(gpointer) {
  CallBuilder& b = builder();
  shell::State* state = b.state;
  if (auto next = b.queue.pop(); next && state && state->shell) {
    if (webshell::Window* existing = state->shell->find(call_label(next->call_id))) {
      existing->focus();
    } else if (open_call_windows(*state) >= b.queue.max_open()) {
      log::info(log::target::notify, "çağrı penceresi açılmadı ({}): en fazla {} çağrı penceresi", next->call_id,
                b.queue.max_open());
    } else if (auto built = build_call_window(*state, *next); !built) {
      log::warn(log::target::notify, "çağrı penceresi açılamadı: {}", built.error().text());
    }
  }
  if (!b.queue.empty()) return G_SOURCE_CONTINUE;
  b.idle = 0;
  return G_SOURCE_REMOVE;
}

void queue_call_window(shell::State& state, CallInfo info) {
  if (!state.shell) return;
  if (webshell::Window* existing = state.shell->find(call_label(info.call_id))) {
    existing->focus();
    return;
  }
  CallBuilder& b = builder();
  const std::string id = info.call_id;
  if (b.queue.push(std::move(info), open_call_windows(state)) == CallWindowQueue::Admit::Full) {
    // Once per flood: the notification of each ring still shows.
    if (!b.full_noted) {
      log::info(log::target::notify, "çağrı penceresi açılmadı ({}): en fazla {} çağrı penceresi", id,
                b.queue.max_open());
    }
    b.full_noted = true;
    return;
  }
  b.full_noted = false;
  b.state = &state;
  if (b.idle == 0) b.idle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, build_next_call_window, nullptr, nullptr);
}

}  // namespace

core::Status open_call_window(shell::State& state, const CallInfo& info) {
  if (!core::is_valid_call_id(info.call_id)) return core::fail("invalid call");
  if (!runtime::ui::is_main_thread()) {
    // The ring's task never waits on the main thread: the window is queued there.
    (void)runtime::ui::post([&state, info] { queue_call_window(state, info); });
    return {};
  }
  if (!state.shell) return core::fail("no window shell");
  if (webshell::Window* existing = state.shell->find(call_label(info.call_id))) {
    existing->focus();
    return {};
  }
  // The page's own request is built at once while nothing waits and the
  // bound allows; otherwise it waits its turn like a ring.
  if (builder().queue.empty() && open_call_windows(state) < builder().queue.max_open()) {
    return build_call_window(state, info);
  }
  queue_call_window(state, info);
  return {};
}

void close_call_window_by_id(shell::State& state, std::string_view call_id) {
  if (!core::is_valid_call_id(call_id)) return;
  auto close = [&state, id = std::string(call_id)] {
    // A ring still waiting for its window is dropped with its call.
    builder().queue.drop(id);
    if (!state.shell) return;
    if (webshell::Window* w = state.shell->find(call_label(id))) w->close();
  };
  if (runtime::ui::is_main_thread()) {
    close();
  } else {
    (void)runtime::ui::post(std::move(close));
  }
}

std::size_t waiting_call_windows() { return builder().queue.size(); }

void deliver_call_action(shell::State& state, std::string_view call_id_view, std::string_view action_view,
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
  (void)runtime::ui::call([&] {
    webshell::Window* main = state.shell ? state.shell->find(kMainLabel) : nullptr;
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
      shell::State* s = &state;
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

void open_quick_reply_window(shell::State& state, std::string_view key, std::string_view title, std::string_view body) {
  const std::string url =
      "app://localhost/reply.html?" + quick_reply_query(key, title, body, core::lang_code(state.lang));
  auto status = runtime::ui::call([&]() -> core::Status {
    if (!state.shell) return core::fail("no window shell");
    if (webshell::Window* old = state.shell->find(kQuickReplyLabel)) old->close();
    webshell::WindowOptions options;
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

core::Status show_call_window(shell::State& state, const CallInfo& info) {
  if (!core::is_valid_call_id(info.call_id)) return core::fail("invalid call");
  // A call already on screen opens nothing: the page hears success whatever
  // the pace of new call windows. Raising it takes the focus, though, which
  // a page's loop must not take as fast as it runs: the raise waits for a
  // turn in the pace of the windows pages ask for, and is skipped while the
  // window has the focus already.
  if (webshell::Window* existing = state.shell ? state.shell->find(call_label(info.call_id)) : nullptr) {
    if (!existing->is_active() && windows_of(state).pace_unasked_window()) existing->focus();
    return {};
  }
  // The cap keeps a page to three call windows, but one that shows and
  // closes them in a loop would have always-on-top windows flash and take
  // the focus as fast as its script runs. Rings from the server keep their
  // own way (folded, capped): a page's loop must not hold back a real call.
  if (!windows_of(state).call_pace().pace(false)) return core::fail(kTooManyWindows);
  return open_call_window(state, info);
}

void close_call_window(shell::State& state, std::string_view call_id) { close_call_window_by_id(state, call_id); }

void call_action(shell::State& state, std::string_view call_id, std::string_view action,
                 std::function<void(core::Status)> done) {
  deliver_call_action(state, call_id, action, std::move(done));
}

}  // namespace zelvane::windows
