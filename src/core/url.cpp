/*
 * Parses URL text, absolute or relative to a base, into a Url and turns a Url back into text, an
 * origin or a port. parse_url converts the base into a Record, runs basic_parse and flattens the
 * result; a Record differs from a Url in keeping a list path as segments. basic_parse is a state
 * machine over cleaned input in which a state may step the pointer back so that the next state
 * reads the same character again. Origin checks reuse parse_url for blob: URLs. The parser drops
 * default ports, and the comparison of origins depends on that.
 */
#include "core/url.hpp"

#include "core/url_host.hpp"
#include "core/url_internal.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace zelvane::core {

using namespace url_detail;

namespace {

// Lies outside 0 to 255, the range of an input byte, so end of input can pass through the same
// switch as a character.
constexpr int kEof = -1;

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "file" || s == "ws" || s == "wss" || s == "ftp";
}

// The URL record while it is being built: the path is kept as segments so
// that dot-segments and relative references can work on it.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  // Used in place of path when opaque_path is set; the two are not filled together.
  std::string opaque;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }
};

Record record_from(const Url& u) {
  Record r;
  r.scheme = u.scheme;
  r.username = u.username;
  r.password = u.password;
  r.host = u.host;
  r.port = u.port;
  r.opaque_path = u.opaque_path;
  r.query = u.query;
  r.fragment = u.fragment;
  if (u.opaque_path) {
    r.opaque = u.path;
  } else if (!u.path.empty()) {
    // A serialised list path always starts with '/'; each '/' opens a segment.
    std::string_view rest(u.path);
    // "/a/b/" becomes the segments a, b and an empty one, and "/" becomes a single empty segment,
    // so url_from restores the same text.
    rest.remove_prefix(1);
    while (true) {
      const auto slash = rest.find('/');
      r.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return r;
}

Url url_from(Record&& r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  u.password = std::move(r.password);
  u.host = std::move(r.host);
  u.port = r.port;
  u.opaque_path = r.opaque_path;
  if (r.opaque_path) {
    u.path = std::move(r.opaque);
  } else {
    for (const auto& seg : r.path) {
      u.path += '/';
      u.path += seg;
    }
  }
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  return u;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// A drive letter counts only when the input ends or a delimiter follows: "C:/x" and "C|" match,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ci(s, "%2e"); }

// The percent-encoded spellings count as dots too, so %2e%2e/ climbs just like ../ and does not
// stay in the path as an ordinary segment.
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

void shorten_path(Record& r) {
  if (r.scheme == "file" && r.path.size() == 1 && is_normalized_windows_drive_letter(r.path[0])) return;
  if (!r.path.empty()) r.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and so does every tab or
// newline inside: browsers ignore them wherever they occur.
std::string clean_input(std::string_view input) {
  std::size_t b = 0;
  std::size_t e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    const char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The basic URL parser of the URL Standard, without the state-override mode
// (nothing here edits a URL in place). It works on UTF-8 bytes: every
// delimiter is ASCII, and percent-encoding a code point byte by byte gives the
// same text as encoding its UTF-8 form.
Result<Record> basic_parse(std::string_view raw, const Record* base) {
  const std::string input = clean_input(raw);
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  Record url;
  State state = State::scheme_start;
  // Holds the piece being read. A state empties it before handing over, except file_host, which
  // passes a drive letter on to the path state.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // Excludes the current character, whereas from includes it; both give an empty view at the end
  // instead of an out-of-range substr.
  auto remaining = [&](std::ptrdiff_t p) -> std::string_view {
    return p + 1 < n ? std::string_view(input).substr(static_cast<std::size_t>(p + 1)) : std::string_view();
  };
  auto from = [&](std::ptrdiff_t p) -> std::string_view {
    return p < n ? std::string_view(input).substr(static_cast<std::size_t>(p)) : std::string_view();
  };

  // The loop advances by one per turn, so --pointer makes the next state see the same character
  // and ++pointer skips one.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    // Going through unsigned char keeps bytes from 0x80 up positive, so none can be taken for
    // kEof.
    const int c = pointer < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)]) : kEof;
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_alpha(static_cast<char>(c))) {
          buffer += to_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining(pointer).starts_with('/')) {
            state = State::path_or_authority;
            // Skips the slash that remaining has just seen, so path_or_authority looks at the
            // second character after the colon.
            ++pointer;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          url.scheme.clear();
          state = State::no_scheme;
          // There was no scheme after all, so reading starts over: the loop increment turns -1
          // into 0. "a/b" gets here at the slash.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // Without a base a relative reference has nothing to resolve against, and an opaque base
        // such as mailto:a accepts only a fragment.
        if (!base || (base->opaque_path && c != '#')) return fail(std::string(url_error::invalid_url));
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = std::string();
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining(pointer).starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        // This state and relative_slash use base unchecked; the transitions into them come from
        // states that have already established that there is one.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single leading slash keeps the credentials, host and port of the base but not its
          // path or query.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining(pointer).starts_with('/'))
          ++pointer;
        else
          --pointer;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          // The last '@' ends the credentials, so an earlier one was part of them and is put back
          // encoded: "u@v@h" gives user u%40v and host h.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first colon splits user from password; the flag outlives this loop, so a
            // later '@' or colon goes to the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(std::string(url_error::missing_host));
          // Goes back to just before the first character after the last '@', so the loop increment
          // lands on it and the host state reads the text again. For "h:80/" the buffer holds 4
          // characters and the pointer moves back 5.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A colon inside brackets belongs to an IPv6 literal such as [::1], not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(std::string(url_error::missing_host));
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --pointer;
          if (url.special() && buffer.empty()) return fail(std::string(url_error::missing_host));
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (c != kEof && is_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (const char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so value stays below 655360 and cannot overflow however
              // many digits follow.
              if (value > 65535) return fail(std::string(url_error::invalid_port));
            }
            const auto port = static_cast<std::uint16_t>(value);
            const auto def = default_port(url.scheme);
            if (def && *def == port)
              url.port.reset();
            else
              url.port = port;
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return fail(std::string(url_error::invalid_port));
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference such as file:C:/x names its own drive, so the base path goes entirely
            // instead of losing only its last segment.
            if (!starts_with_windows_drive_letter(from(pointer)))
              shorten_path(url);
            else
              url.path.clear();
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from(pointer)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The "host" is really a drive letter: it starts the path instead.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // At the end of the path a dot segment leaves an empty segment behind to keep the
          // trailing slash: /a/b/.. gives /a/, while /a/../b gives /b.
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // A first segment C| is stored as C:, the form that shorten_path protects.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is escaped so that it
          // survives a round trip instead of turning into trailing space.
          const auto rest = remaining(pointer);
          if (rest.starts_with('?') || rest.starts_with('#'))
            url.opaque += "%20";
          else
            url.opaque += ' ';
        } else if (c != kEof) {
          append_encoded(url.opaque, static_cast<char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          const auto set = url.special() ? EncodeSet::special_query : EncodeSet::query;
          for (const char b : buffer) append_encoded(*url.query, b, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    // A state that stepped back at end of input has left pointer below n, so the loop goes on and
    // the next state still sees kEof.
    if (pointer >= n) break;  // the run ended on the end of input
  }
  return url;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  // 0 means that no port is set and the scheme has no default, as for file or mailto.
  return default_port(scheme).value_or(0);
}

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.starts_with("//")) {
    // Without "/." the empty first segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

namespace {

bool has_tuple_origin(const Url& u) {
  return (u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss" ||
          u.scheme == "ftp") &&
         u.host.has_value();
}

// The URL whose origin `u` has, or none when that origin is opaque. A blob:
// URL carries its creator's http(s) URL as its path.
std::optional<Url> origin_url(const Url& u) {
  if (u.scheme == "blob") {
    auto inner = parse_url(u.path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return std::move(*inner);
    return std::nullopt;
  }
  if (has_tuple_origin(u)) return u;
  return std::nullopt;
}

}  // namespace

std::string Url::origin() const {
  const auto o = origin_url(*this);
  // Opaque origins all share this string, so comparing origin() results is no substitute for
  // same_origin.
  if (!o) return "null";
  std::string out = o->scheme + "://" + *o->host;
  if (o->port) out += ":" + std::to_string(*o->port);
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  const auto oa = origin_url(a);
  const auto ob = origin_url(b);
  // An opaque origin matches nothing, so a file URL is not even same-origin with itself.
  if (!oa || !ob) return false;
  return oa->scheme == ob->scheme && oa->host == ob->host && oa->port == ob->port;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  std::optional<Record> base_record;
  if (base) base_record = record_from(*base);
  // base_record stays alive in this frame while basic_parse borrows it; the parts that are needed
  // are copied into the result.
  auto r = basic_parse(input, base_record ? &*base_record : nullptr);
  if (!r) return std::unexpected(r.error());
  return url_from(std::move(*r));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, so a cut-off "%4" stays as text. There is one pass only: %2541
    // becomes %41 and is not decoded again. The result can hold arbitrary bytes, NUL and invalid
    // UTF-8 included.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace zelvane::core
