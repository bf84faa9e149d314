#pragma once
// Routes into the Tarsel web application, and the links that lead to them:
// `zelvanetarsel:` deep links, `mailto:` links and a second start's arguments.
//
// Threading: the pure functions run anywhere. handle_deep_link, navigate_main,
// on_deep_link and on_second_instance may be called from any thread; their
// window work runs on the main thread (a worker waits for it), and they hold
// no lock of State while waiting.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/url.hpp"

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::windows {

// A route may be appended to the server address: it begins with a single "/",
// holds no backslash and no control character, and is at most 2048 bytes.
bool is_safe_route_path(std::string_view route);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_id(std::string_view id);

// The first pair of the URL's query whose key equals name (ASCII case
// ignored), decoded and cut to 4000 characters; "" when missing.
std::string query_param(const core::Url& url, std::string_view name);

// "?k=v&k2=v2" with form-encoded values, keys as they stand; pairs with an
// empty value are left out; "" when nothing is left.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The non-empty "/"-separated parts of the URL's path, in order.
std::vector<std::string> path_segments(const core::Url& url);

struct LinkRoute {
  std::string route;
  bool new_window = false;
  bool operator==(const LinkRoute&) const = default;
};

// The route of a deep link or mail link, or none when the link is refused.
std::optional<LinkRoute> deep_link_route(std::string_view link);

// Follows a link or drops it without a word. `by_user`: the user clicked
// for it (in a page, on the desktop, in the tray). A page's link nobody
// clicked for is paced with the windows nobody asked for; one that asks for
// a window is counted against their cap either way.
void handle_deep_link(shell::State& state, std::string_view link, bool by_user);

// Shows the main window at the route, reusing the loaded web application
// (window.__zelvaneNavigate) when it is ready.
void navigate_main(shell::State& state, std::string_view route);

// The open-URL event's payload: a JSON array of URL texts.
void on_deep_link(shell::State& state, std::string_view payload_json);

// Documents named by a second start: "file://" URLs and plain paths (relative
// ones against the second start's working directory), kept when accept says
// so, without repeats, at most 10.
std::vector<std::filesystem::path> collect_documents(
    const std::vector<std::string>& args, const std::filesystem::path& cwd,
    const std::function<bool(const std::filesystem::path&)>& accept);

// A second start's argument list (program path first) and working directory.
void on_second_instance(shell::State& state, const std::vector<std::string>& args, const std::filesystem::path& cwd);

}  // namespace zelvane::windows
