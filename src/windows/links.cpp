/*
 * Turns link text from the desktop, a page or a second start into a route of the web application
 * and brings it on screen. deep_link_route filters the text and picks a builder by scheme; the
 * builders put a route together from fixed words, checked ids and form-encoded values, and refuse
 * what they don't know. handle_deep_link then opens a separate window or goes through
 * navigate_main, which checks the route once more before joining it to the server address. A
 * second start may also name office documents, which are queued instead of showing the main
 * window.
 */
#include "windows/links.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "core/text.hpp"
#include "windows/navigation.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/windows.hpp"
#include "windows/windows_subsystem.hpp"
#include "office/office_api.hpp"

namespace zelvane::windows {

namespace {

constexpr std::string_view kDeepLinkScheme = "zelvanetarsel";
constexpr std::size_t kMaxQueryValue = 4000;
constexpr std::size_t kMaxRouteBytes = 2048;
constexpr std::size_t kMaxDocuments = 10;

// Bytes from 0x80 up pass unchanged, whatever the locale, so lowering UTF-8 text can't break its
// sequences.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The -1 marks a character that is no hex digit; mail_recipient refuses the link on it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one code point; false on a malformed sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  // The caller must keep i below s.size(). i moves past the sequence only on success, so a loop
  // that ignored a failure would never end.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b < 0x80) {
    cp = b;
    len = 1;
  } else if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
    cp = b & 0x1F;
    len = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    len = 3;
  } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
    cp = b & 0x07;
    len = 4;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A7 starts as 3, then 3 * 64 + 0x27 gives U+00E7.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses surrogates, values above U+10FFFF and characters written longer than needed: E0 80 AF
  // would decode to 0x2F, a "/", but is below 0x800.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return false;
  }
  i += len;
  return true;
}

// The second range is U+007F to U+009F. It needs decoded code points, since bytes 80 to 9F also
// occur inside ordinary UTF-8 characters.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The recipient of a mail link: strict percent-decoding, UTF-8, no angle
// brackets or control characters.
std::optional<std::string> mail_recipient(std::string_view path) {
  std::string bytes;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, an "A". A "%" with fewer than two characters after it goes to
    // the other branch and stays as text.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }
  // Escapes can produce any byte, so the whole result is checked as UTF-8 before its characters
  // are judged.
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    if (!next_code_point(bytes, i, cp)) return std::nullopt;
  }
  // Trimming follows decoding, so white space written as escapes at the ends goes before the
  // control character test.
  std::string text(core::trim_c_space(bytes));
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // The result can be ignored: these bytes passed the same decoder above.
    next_code_point(text, i, cp);
    if (cp == '<' || cp == '>' || is_control(cp)) return std::nullopt;
  }
  return text;
}

std::optional<LinkRoute> mail_link_route(const core::Url& url) {
  auto recipient = mail_recipient(url.path);
  if (!recipient) return std::nullopt;
  std::string to = std::move(*recipient);
  // Recipients may stand in the path, in "to" or in both: path "a" with to=b gives "a,b", and an
  // empty path gives just "b".
  if (std::string extra = query_param(url, "to"); !extra.empty()) {
    if (!to.empty()) to += ",";
    to += extra;
  }
  // Empty fields drop out in build_query, so a bare mail link still gives "/mail?compose=1".
  return LinkRoute{"/mail" + build_query({{"compose", "1"},
                                          {"to", to},
                                          {"cc", query_param(url, "cc")},
                                          {"bcc", query_param(url, "bcc")},
                                          {"subject", query_param(url, "subject")},
                                          {"body", query_param(url, "body")}}),
                   false};
}

// The host names the section and the path segments the target: host "chat" with path "/ab_1" gives
// "/chat?c=ab_1". Extra segments or a bad id refuse the link rather than fall back to the
// section's start page.
std::optional<LinkRoute> app_link_route(const core::Url& url) {
  const std::string host = lower(url.host.value_or(""));
  const auto seg = path_segments(url);
  const auto n = seg.size();
  auto plain = [](std::string route) { return std::optional<LinkRoute>(LinkRoute{std::move(route), false}); };
  // Tests the range first, so it may be asked about a segment that isn't there.
  auto id = [&](std::size_t i) { return i < n && is_valid_id(seg[i]); };

  if (host.empty() || host == "activity") return n == 0 ? plain("/activity") : std::nullopt;
  if (host == "mail") {
    if (n == 0) return plain("/mail");
    if (n == 1 && seg[0] == "compose") {
      std::string route = "/mail" + build_query({{"compose", "1"},
                                                 {"to", query_param(url, "to")},
                                                 {"cc", query_param(url, "cc")},
                                                 {"subject", query_param(url, "subject")},
                                                 {"body", query_param(url, "body")}});
      // The one route here that can ask for a window of its own; the others go to the main window.
      return LinkRoute{std::move(route), query_param(url, "window") == "1"};
    }
    if (n == 1 && id(0)) return plain("/mail?id=" + seg[0]);
    if (n == 2 && seg[0] == "box" && id(1)) return plain("/mail?box=" + seg[1]);
    return std::nullopt;
  }
  if (host == "chat") {
    if (n == 0) return plain("/chat");
    if (n == 1 && id(0)) return plain("/chat?c=" + seg[0]);
    return std::nullopt;
  }
  if (host == "meet" || host == "m") return (n == 1 && id(0)) ? plain("/m/" + seg[0]) : std::nullopt;
  if (host == "planner") {
    if (n == 0) return plain("/planner");
    if (n == 2 && seg[0] == "task" && id(1)) return plain("/planner?task=" + seg[1]);
    return std::nullopt;
  }
  if (host == "calendar") {
    if (n == 0) {
      const std::string event = query_param(url, "event");
      // A missing or empty event opens the plain calendar, while a malformed one refuses the whole
      // link.
      if (!event.empty() && !is_valid_id(event)) return std::nullopt;
      return plain("/calendar" + build_query({{"event", event}}));
    }
    if (n == 2 && seg[0] == "event" && id(1)) return plain("/calendar?event=" + seg[1]);
    return std::nullopt;
  }
  if (host == "settings") {
    if (n == 0) return plain("/settings/security");
    // The segment is pasted into the path as it stands, so only these fixed words are let through.
    if (n == 1 && (seg[0] == "mail" || seg[0] == "security" || seg[0] == "secure-mail")) {
      return plain("/settings/" + seg[0]);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_safe_route_path(std::string_view route) {
  if (route.empty() || route.size() > kMaxRouteBytes || route[0] != '/') return false;
  // A route beginning with "//" would, read as a relative address, name another host.
  if (route.size() > 1 && route[1] == '/') return false;
  for (std::size_t i = 0; i < route.size(); ++i) {
    const auto b = static_cast<unsigned char>(route[i]);
    // Browsers read a backslash in a web address as "/", so it could bring back what the test
    // above keeps out.
    if (b == '\\' || b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < route.size()) {
      const auto next = static_cast<unsigned char>(route[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // None of these characters needs encoding, which is why the route builders paste ids in
  // directly. Widening the set would break that.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string query_param(const core::Url& url, std::string_view name) {
  if (!url.query) return {};
  for (const auto& [key, value] : core::parse_form_urlencoded(*url.query)) {
    // The first matching key decides, even when its value is empty.
    if (iequals(key, name)) return core::utf8_prefix(value, kMaxQueryValue);
  }
  return {};
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    // Tests the output, not the position, so the "?" comes right when leading pairs are skipped:
    // an empty a and b=1 give "?b=1".
    out += out.empty() ? "?" : "&";
    out += key;
    out += '=';
    out += core::form_urlencode(value);
  }
  return out;
}

std::vector<std::string> path_segments(const core::Url& url) {
  std::vector<std::string> out;
  std::string_view rest = url.path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (!part.empty()) out.emplace_back(part);
    // Needed to end the loop: npos + 1 wraps to 0, and nothing would be removed from rest.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<LinkRoute> deep_link_route(std::string_view link) {
  const std::string low = lower(link);
  // Looks at the raw text, because a URL parser may resolve ".." and hide it. Lowering first also
  // catches "%2E%2E". The search covers the query too, so a mail body holding "/.." refuses the
  // link.
  if (low.find("/..") != std::string::npos || low.find("%2e%2e") != std::string::npos) return std::nullopt;
  if (link.find('\\') != std::string_view::npos) return std::nullopt;
  auto url = core::parse_url(core::trim_c_space(link));
  if (!url) return std::nullopt;
  if (url->scheme == kDeepLinkScheme) return app_link_route(*url);
  if (url->scheme == "mailto") return mail_link_route(*url);
  return std::nullopt;
}

void handle_deep_link(shell::State& state, std::string_view link, bool by_user) {
  auto route = deep_link_route(link);
  if (!route) return;
  if (route->new_window) {
    (void)open_tarsel_window(state, route->route, by_user);
  } else if (windows_of(state).window_budget().pace(by_user)) {
    // Brings the main window forward and may reload it: not on every run of a script.
    navigate_main(state, route->route);
  }
}

void navigate_main(shell::State& state, std::string_view route_view) {
  const std::string route(route_view);
  (void)runtime::ui::call([&state, &route] {
    // Without a server address there is nothing to join the route to; the window is shown and the
    // route dropped.
    const auto server = state.server_url();
    if (!server) {
      show_main_window(state);
      return;
    }
    if (!is_safe_route_path(route) || !state.shell) return;
    const std::string target = *server + route;
    webshell::Window* main = state.shell->find(kMainLabel);
    if (!main) {
      auto url = core::parse_url(target);
      if (!url) return;
      // Cleared before the new window exists, so a navigation arriving early loads the address
      // instead of running a script in a page that isn't ready.
      state.ui_ready = false;
      (void)build_main_window(state, kMainLabel, url->href());
      return;
    }
    const std::string current = main->url();
    const auto current_url = current.empty() ? core::Result<core::Url>(core::fail("no address"))
                                             : core::parse_url(current);
    // The script may run only in a ready page of the server's own origin. A missing, unreadable or
    // foreign address takes the full load below.
    if (current_url && same_origin(*server, *current_url) && state.ui_ready) {
      // json_string makes the route and the address string literals, so their text can't end the
      // script's quotes. A page without the navigate function loads the full address.
      const std::string script = "window.__zelvaneNavigate ? window.__zelvaneNavigate(" + json_string(route) +
                                 ") : window.location.assign(" + json_string(target) + ")";
      state.shell->eval(kMainLabel, script);
    } else if (auto url = core::parse_url(target)) {
      main->load_url(url->href());
    }
    main->focus();
  });
}

void on_deep_link(shell::State& state, std::string_view payload_json) {
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  const auto doc = nlohmann::json::parse(payload_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : doc) {
    // One bad entry drops the whole payload, which is why links are gathered first and followed
    // only after the loop.
    if (!item.is_string()) return;
    auto url = core::parse_url(item.get<std::string>());
    if (!url) return;
    links.push_back(url->href());
  }
  // The desktop hands over what the user opened elsewhere.
  for (const auto& link : links) handle_deep_link(state, link, true);
}

std::vector<std::filesystem::path> collect_documents(
    const std::vector<std::string>& args, const std::filesystem::path& cwd,
    const std::function<bool(const std::filesystem::path&)>& accept) {
  std::vector<std::filesystem::path> kept;
  // Skips the program path. The limit counts kept documents, not arguments, so refused ones don't
  // use it up.
  for (std::size_t i = 1; i < args.size() && kept.size() < kMaxDocuments; ++i) {
    const std::string& arg = args[i];
    std::filesystem::path path;
    if (arg.starts_with("file://")) {
      auto url = core::parse_url(arg);
      if (!url) continue;
      auto local = core::path_from_file_url(*url);
      if (!local) continue;
      path = std::move(*local);
    } else {
      // Options and other links are no paths. A file whose name starts with "-" can still be given
      // as "./-name".
      if (arg.starts_with("-") || arg.find("://") != std::string::npos || arg.starts_with("mailto:")) continue;
      path = arg;
      // The running program's working directory is not the one the user typed in.
      if (path.is_relative() && !cwd.empty()) path = cwd / path;
    }
    // Paths are compared as written, without touching the disk, so "a" and "./a" count as two.
    if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
    if (!accept(path)) continue;
    kept.push_back(std::move(path));
  }
  return kept;
}

void on_second_instance(shell::State& state, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  // The desktop hands a single link as the only argument.
  if (args.size() == 2) {
    if (auto url = core::parse_url(core::trim_c_space(args[1])); url && (url->scheme == kDeepLinkScheme || url->scheme == "mailto")) {
      handle_deep_link(state, url->href(), true);
    }
  }
  auto docs = collect_documents(args, cwd, [&](const std::filesystem::path& p) {
    // With the error code, a path that can't be examined counts as no document instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && state.office().is_office_document(p);
  });
  if (!docs.empty()) {
    std::vector<std::string> paths;
    for (auto& d : docs) paths.push_back(d.string());
    state.office().queue_files(std::move(paths));
  } else {
    // Also reached after a link was followed above, when the arguments name no document.
    show_main_window(state);
  }
}

}  // namespace zelvane::windows
