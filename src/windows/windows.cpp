/*
 * Builds the main and extra windows and wires their page events to the navigation and download
 * handlers. An extra window first needs a place from admit_extra_window; it is then built on the
 * main thread, and the place is given back whether or not the build worked. open_tarsel_window
 * does all of this itself, while open_extra_window and the two queued functions expect a place
 * already granted.
 */
#include "windows/windows.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "live/live_api.hpp"
#include "windows/downloads.hpp"
#include "windows/links.hpp"
#include "windows/navigation.hpp"
#include "webshell/shell.hpp"
#include "shell/accounts.hpp"
#include "shell/server_address.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows_subsystem.hpp"

namespace zelvane::windows {

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 820;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 560;

// fetch_add returns the old value, so a counter at 4 gives "w5". A number is not reused after its
// window closes.
std::string next_extra_label(shell::State& state) { return fmt::format("w{}", state.window_seq.fetch_add(1) + 1); }

// Accepts "w12" but not "w", "w1a" or "main"; admit_extra_window counts windows by this test.
bool is_extra_label(std::string_view label) {
  return label.size() > 1 && label[0] == 'w' &&
         label.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace

std::string json_string(std::string_view text) {
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<webshell::Window*> build_main_window(shell::State& state, std::string_view label_view, std::string_view url,
                                                  bool opened_by_user) {
  if (!state.shell) return core::fail("no window shell");
  // The handlers below outlive this call, so they capture this copy and not the caller's view.
  const std::string label(label_view);
  webshell::WindowOptions options;
  options.label = label;
  options.title = state.product_name.get();
  options.width = kWidth;
  options.height = kHeight;
  options.min_width = kMinWidth;
  options.min_height = kMinHeight;
  options.url = std::string(url);
  options.opened_by_user = opened_by_user;
  // The start page hands over to the Tarsel page as soon as the server
  // answers; its first paint must not delay that request.
  options.view_after_first_page = label == kMainLabel && url == shell::kStartPageUrl;
  shell::State* s = &state;  // State lives as long as the process
  // This handler only answers; what follows from a refusal happens in navigation_refused, which
  // also needs the label and whether the user acted.
  options.handlers.navigation = [s](const std::string& u) { return navigation_allowed(*s, u); };
  options.handlers.navigation_refused = [s, label](const std::string& u, bool by_user) {
    navigation_refused(*s, label, u, by_user);
  };
  options.handlers.new_window = [s, label](const std::string& u) { on_new_window(*s, label, u); };
  options.handlers.page_load = [s, label](const std::string& u, bool finished) {
    on_page_load(*s, label, u, finished);
  };
  if (label == kMainLabel) {
    // Only the start page triggers the hand-over; the connect page or a Tarsel page committed in
    // the main window does nothing here.
    options.handlers.page_committed = [s](const std::string& u) {
      if (u == shell::kStartPageUrl) hand_over_start_page(*s);
    };
  }
  options.handlers.download_destination = [](const std::string& u, const std::string& name) {
    return on_download_request(u, name);
  };
  options.handlers.download_refused = [s](const std::string& u, bool) { on_download_refused(*s, u); };
  options.handlers.download_finished = [s](const std::string&, const std::optional<std::string>& path,
                                            webshell::DownloadEnd end) { on_download_finished(*s, path, end); };
  return state.shell->create_window(options);
}

void show_main_window(shell::State& state) {
  (void)runtime::ui::call([&state] {
    if (!state.shell) return;
    // Hiding to the tray bumps the same counter and gives the memory saver the new value. Showing
    // bumps it again, so a value handed out as 5 no longer matches once this makes it 6.
    windows_of(state).main_window_generation().fetch_add(1);
    if (webshell::Window* main = state.shell->find(kMainLabel)) {
      main->focus();  // unminimise, show, raise
      return;
    }
    const char* page = state.server_url() ? shell::kStartPageUrl : shell::kConnectPageUrl;
    state.ui_ready = false;
    (void)build_main_window(state, kMainLabel, page);
  });
}

core::Status open_tarsel_window(shell::State& state, std::string_view route, bool by_user) {
  // The route is appended to the server address as plain text, so it is checked first: text
  // starting with "@" could change which host the parser reads.
  if (!is_safe_route_path(route)) return core::fail("invalid path");
  const auto server = state.server_url();
  if (!server) return core::fail("no server");
  const std::string label = next_extra_label(state);
  auto url = core::parse_url(*server + std::string(route));
  if (!url) return core::fail(url.error().text());
  const std::string href = url->href();
  // The captures by reference hold because the call waits until the work on the main thread is
  // done.
  return runtime::ui::call([&]() -> core::Status {
    // Nothing may return between a granted place and settle() below, or the place stays taken.
    if (!admit_extra_window(state, by_user)) return core::fail(kTooManyWindows);
    auto built = build_main_window(state, label, href);
    // Built or not, it is no longer on its way: the shell counts it now.
    windows_of(state).window_budget().settle();
    if (!built) return core::fail(built.error().text());
    return {};
  });
}

bool admit_extra_window(shell::State& state, bool by_user, bool* as_user) {
  std::size_t open = 0;
  if (state.shell) {
    // The main window and others with fixed labels do not count towards the cap.
    for (const auto& label : state.shell->labels()) open += is_extra_label(label) ? 1 : 0;
  }
  auto& budget = windows_of(state).window_budget();
  // The act turn is taken before the cap is checked, so a click the cap refuses has still used
  // one. Past the act pace this is false, and the window is judged as unasked.
  const bool paced_as_user = by_user && windows_of(state).ledger().take_act();
  if (as_user) *as_user = paced_as_user;
  // admit() skips the pace for the user's window, so when paced_as_user is true a refusal can only
  // come from the cap.
  if (budget.admit(open, paced_as_user)) return true;
  // The user clicked and the cap let no window come: say why, and what makes room.
  if (paced_as_user && budget.tell_user()) {
    const auto text = core::fill(core::translate(state.lang, "window_limit"), "{n}",
                                 std::to_string(budget.limits().max_open));
    state.live().notify_system("window-limit", text, "");
  }
  return false;
}

void open_extra_window(shell::State& state, const core::Url& url, bool by_user) {
  const std::string label = next_extra_label(state);
  const bool resource = is_resource_path(url.path);
  // Marked before the build, so the label is already known when the new window's first page-load
  // event arrives.
  if (resource) state.extra_windows.with([&](auto& set) { set.insert(label); });
  const std::string href = url.href();
  auto built = runtime::ui::call([&] { return build_main_window(state, label, href, by_user); });
  // Built or not, it is no longer on its way: the shell counts it now.
  windows_of(state).window_budget().settle();
  if (built) return;
  // A window that was not built sends no Destroyed event to clear its mark, so it is removed here.
  // For a page that is not a resource the erase does nothing.
  state.extra_windows.with([&](auto& set) { set.erase(label); });
  log::warn(log::target::app, "pencere açılamadı: {}", built.error().text());
}

void open_extra_window_task(shell::State& state, core::Url url, bool by_user) {
  // The task runs after the caller has returned, so it owns its URL.
  runtime::ui::post([&state, url = std::move(url), by_user] { open_extra_window(state, url, by_user); });
}

void reopen_in_extra_window(shell::State& state, std::string label, std::optional<std::string> last, core::Url url,
                            bool by_user) {
  runtime::ui::post([&state, label = std::move(label), last = std::move(last), url = std::move(url), by_user] {
    // Without a last page the server's home is used. If there is no server or its address does not
    // parse, the old window is left where it is.
    std::optional<std::string> target = last;
    if (!target) {
      if (const auto server = state.server_url()) {
        if (auto home = core::parse_url(*server + "/")) target = home->href();
      }
    }
    if (target && state.shell) {
      // The window is looked up by label when the task runs, since it may have closed while the
      // task was queued.
      if (webshell::Window* window = state.shell->find(label)) window->load_url(*target);
    }
    // Runs even if the old window is gone: the resource still has to open, and this call gives
    // back the granted place.
    open_extra_window(state, url, by_user);
  });
}

}  // namespace zelvane::windows
