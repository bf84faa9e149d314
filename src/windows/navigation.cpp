#include "windows/navigation.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <mutex>

#include "windows/links.hpp"
#include "webshell/opener.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows.hpp"
#include "windows/windows_subsystem.hpp"
#include "control/control_api.hpp"

namespace zelvane::windows {

namespace {

std::mutex g_opener_mu;
UrlOpener g_opener;

core::Status launch_default(const std::string& url) {
  return runtime::ui::call([&url]() -> core::Status { return webshell::open_uri(url); });
}

bool has_tarsel_origin(const std::optional<std::string>& server, const core::Url& url) {
  return server && same_origin(*server, url);
}

std::optional<core::Url> parse(std::string_view text) {
  auto url = core::parse_url(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace

bool is_resource_path(std::string_view path) {
  return std::any_of(RESOURCE_PATH_PREFIXES.begin(), RESOURCE_PATH_PREFIXES.end(),
                     [&](std::string_view p) { return path.starts_with(p); });
}

bool is_app_internal_url(const core::Url& url) {
  if (url.scheme == "app" || url.scheme == "asset") return true;
  return (url.scheme == "http" || url.scheme == "https") && url.host && *url.host == "app.localhost";
}

bool same_origin(std::string_view address, const core::Url& url) {
  auto base = core::parse_url(address);
  if (!base) return false;
  return base->scheme == url.scheme && base->host == url.host && base->effective_port() == url.effective_port();
}

bool is_meeting_link(const core::Url& url) {
  if (url.scheme == "http" || url.scheme == "https") {
    return url.host && !url.host->empty() && url.username.empty() && url.password.empty();
  }
  return std::find(MEETING_SCHEMES.begin(), MEETING_SCHEMES.end(), url.scheme) != MEETING_SCHEMES.end();
}

bool is_meeting_path(std::string_view path) {
  core::Url probe;
  probe.path = std::string(path);
  const auto parts = path_segments(probe);
  if (parts.size() < 2) return false;
  return (parts[0] == "meet" && parts[1] != "notes") || parts[0] == "m";
}

void set_url_opener(UrlOpener opener) {
  std::lock_guard lock(g_opener_mu);
  g_opener = std::move(opener);
}

core::Status open_in_browser(std::string_view url) {
  UrlOpener opener;
  {
    std::lock_guard lock(g_opener_mu);
    opener = g_opener;
  }
  const std::string text(url);
  return opener ? opener(text) : launch_default(text);
}

bool navigation_allowed(shell::State& state, const std::string& text) {
  const auto url = parse(text);
  if (!url) return false;
  if (is_app_internal_url(*url)) return true;
  const auto server = state.server_url();
  if (url->scheme == "blob") {
    auto inner = parse(url->path);
    return inner && has_tarsel_origin(server, *inner);
  }
  if (url->scheme == "about" && (url->path == "srcdoc" || url->path == "blank")) return true;
  return has_tarsel_origin(server, *url);
}

namespace {

// An attempt to leave the page ends the control of the window it runs for,
// whether the page then leaves or not.
void end_control_of(shell::State& state, const std::string& label) {
  if (auto window = state.control().active_control_window(); window && *window == label) {
    state.control().stop_control("navigation");
  }
}

// An address the page hands to the system browser, a meeting program or the
// deep-link handler; a deep link nobody clicked for is bounded there.
void hand_out(shell::State& state, const core::Url& url, bool by_user) {
  if (url.scheme == "mailto" || url.scheme == "zelvanetarsel") {
    // Not from inside WebKit's decision: the link may rebuild windows.
    runtime::ui::post([&state, link = url.href(), by_user] { handle_deep_link(state, link, by_user); });
  } else if (url.scheme == "http" || url.scheme == "https" || is_meeting_link(url)) {
    (void)windows_of(state).open_in_browser(url.href(), by_user);
  }
}

}  // namespace

void navigation_refused(shell::State& state, const std::string& label, const std::string& text, bool by_user) {
  end_control_of(state, label);
  const auto url = parse(text);
  if (!url) return;
  hand_out(state, *url, by_user);
}

bool navigation_policy(shell::State& state, const std::string& label, const std::string& text, bool by_user) {
  if (navigation_allowed(state, text)) return true;
  navigation_refused(state, label, text, by_user);
  return false;
}

void on_new_window(shell::State& state, const std::string& label, const std::string& text) {
  const auto url = parse(text);
  if (!url) return;
  const auto server = state.server_url();
  webshell::Window* window = state.shell ? state.shell->find(label) : nullptr;
  const bool by_user = window && window->started_by_user();
  if (has_tarsel_origin(server, *url)) {
    const bool in_meeting = state.meeting_windows.with([&](const auto& set) { return set.contains(label); });
    std::optional<core::Url> current;
    if (window) {
      if (const std::string cur = window->url(); !cur.empty()) current = parse(cur);
    }
    if (!window || in_meeting || (current && is_meeting_path(current->path)) || is_resource_path(url->path)) {
      bool as_user = false;
      if (admit_extra_window(state, by_user, &as_user)) open_extra_window_task(state, *url, as_user);
    } else {
      window->load_url(url->href());
    }
    return;
  }
  hand_out(state, *url, by_user);
}

void on_page_load(shell::State& state, const std::string& label, const std::string& text, bool finished) {
  const auto url = parse(text);
  const auto server = state.server_url();
  if (finished) {
    if (url && has_tarsel_origin(server, *url) && !is_resource_path(url->path)) {
      state.last_urls.with([&](auto& map) { map[label] = url->href(); });
      // A window opened for a resource that now shows a Tarsel page (a link
      // followed, a redirect) is a Tarsel window like any other: a resource
      // it starts to load from here on opens apart.
      state.extra_windows.with([&](auto& set) { set.erase(label); });
    }
    return;
  }
  end_control_of(state, label);
  // A window opened for a resource keeps loading it; any other Tarsel window
  // hands a resource over to an extra window, within the bound on those.
  bool as_user = false;
  const bool to_resource = url && has_tarsel_origin(server, *url) && is_resource_path(url->path) &&
                           !state.extra_windows.with([&](const auto& set) { return set.contains(label); });
  if (to_resource) {
    webshell::Window* window = state.shell ? state.shell->find(label) : nullptr;
    const bool admitted = admit_extra_window(state, window && window->started_by_user(), &as_user);
    // Stopped here and now, before its answer arrives: a resource must never
    // show in the Tarsel window, not even until the queued return below.
    if (window) window->stop_loading();
    // Refused, the page shown stays as it was, meeting and all. Sent back
    // instead, a page that leaves on every load would only leave again.
    if (!admitted) return;
  }
  state.meeting_windows.with([&](auto& set) { set.erase(label); });
  if (auto target = state.control().share_panel_target(); target && *target == label) state.control().close_share_panel();
  if (!to_resource) return;
  auto last = state.last_urls.with([&](const auto& map) -> std::optional<std::string> {
    auto it = map.find(label);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  reopen_in_extra_window(state, label, std::move(last), *url, as_user);
}

}  // namespace zelvane::windows
