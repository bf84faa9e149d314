#pragma once
// What a Tarsel window does with a navigation, a new-window request and a
// page load, and the URL tests shared with other parts of the program.
//
// Threading: the URL tests are pure. The handlers run on the main thread
// (WebKit's signals) and answer at once: they read State under short locks
// and queue any window work. open_in_browser may be called from any thread.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/url.hpp"

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::windows {

// Paths of the Tarsel that are resources, not pages of the web application.
inline constexpr std::array<std::string_view, 3> RESOURCE_PATH_PREFIXES = {"/api/", "/jmap/download/", "/branding/"};
inline constexpr std::array<std::string_view, 5> MEETING_SCHEMES = {"msteams", "zoommtg", "zoomus", "webex",
                                                                    "webexteams"};

bool is_resource_path(std::string_view path);

// The local pages' own origins: app:, asset:, and http(s)://app.localhost.
bool is_app_internal_url(const core::Url& url);

// Whether url has the origin of the address text (scheme, host, effective port).
bool same_origin(std::string_view address, const core::Url& url);

// Whether the URL may be handed to the system browser: http(s) with a host and
// no credentials, or a meeting scheme.
bool is_meeting_link(const core::Url& url);

// "/meet/<x>" (but not "/meet/notes") or "/m/<x>".
bool is_meeting_path(std::string_view path);

// Hands the URL to the desktop's default handler, detached from this process.
core::Status open_in_browser(std::string_view url);

// Replaces the desktop opener (tests record instead of launching); an empty
// function restores it.
using UrlOpener = std::function<core::Status(const std::string& url)>;
void set_url_opener(UrlOpener opener);

// Whether a Tarsel window may load `url` (the app's own pages, the server's
// origin, its blobs, about:blank and srcdoc). No side effects.
bool navigation_allowed(shell::State& state, const std::string& url);
// A refused main-frame navigation of the window `label`: it ends that
// window's remote control; web addresses and meeting links go to the system
// browser, mail and app links to the deep-link handler. `by_user`: a user's
// gesture started it; a deep link nobody clicked for is paced (WindowBudget).
// WebKit does not say which frame asked: a frame's deep link without a click
// is paced and counted like the page's own.
void navigation_refused(shell::State& state, const std::string& label, const std::string& url, bool by_user);
// Both in one: true allows; a refusal is acted on at once.
bool navigation_policy(shell::State& state, const std::string& label, const std::string& url, bool by_user);

// The new-window handler: never lets WebKit create a window itself.
void on_new_window(shell::State& state, const std::string& label, const std::string& url);

// The page-load handler. A load that starts ends the window's remote control.
void on_page_load(shell::State& state, const std::string& label, const std::string& url, bool finished);

}  // namespace zelvane::windows
