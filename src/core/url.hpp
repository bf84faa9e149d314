#pragma once
// URLs parsed and serialised the way browsers do (the URL Standard), so that
// origin checks and rewritten addresses agree with what the web views see.
// Every component is kept in its serialised form: comparing texts compares URLs.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::core {

// One stable text per failure class, for callers that branch on the reason.
namespace url_error {
inline constexpr std::string_view invalid_url = "invalid URL";
inline constexpr std::string_view missing_host = "missing host";
inline constexpr std::string_view invalid_host = "invalid host";
inline constexpr std::string_view invalid_port = "invalid port";
inline constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
// A non-ASCII host that the IDNA library refuses; see domain handling in url.cpp.
inline constexpr std::string_view invalid_idn = "invalid international domain name";
inline constexpr std::string_view not_file_url = "not a file URL";
inline constexpr std::string_view file_url_host = "file URL names another host";
inline constexpr std::string_view invalid_file_path = "invalid file path";
inline constexpr std::string_view path_not_absolute = "path is not absolute";
}  // namespace url_error

struct Url {
  std::string scheme;                    // lower-case, without ':'
  std::string username, password;        // percent-encoded as serialised
  std::optional<std::string> host;       // "example.com", "127.0.0.1", "[::1]", opaque host text, "" for file:///
  std::optional<std::uint16_t> port;     // none when absent or the scheme's default
  std::string path;                      // serialised path ("/a/b" or the opaque path)
  std::optional<std::string> query;      // without '?'
  std::optional<std::string> fragment;   // without '#'
  bool opaque_path = false;

  std::string href() const;               // full serialisation
  std::string origin() const;             // "scheme://host[:port]" for tuple origins, else "null"
  std::uint16_t effective_port() const;   // port, else the scheme default, else 0
  bool is_special() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL, or a relative reference against `base`.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Tuple origins equal (scheme, host, port); opaque origins are never equal.
bool same_origin(const Url& a, const Url& b);

// 80/443/21 for the special schemes that have one; none otherwise (file included).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Local absolute path -> file: URL, each byte outside the path percent-encode
// set kept; '%', '\\' and '|' are escaped too so that converting back gives the
// same bytes. "." and ".." components are resolved as any file URL's are.
// file: URL -> local path: the host must be empty or "localhost"; an escaped
// '/' or NUL is refused, as it would change which file the path names.
Result<Url> file_url_from_path(const std::filesystem::path& absolute_path);
Result<std::filesystem::path> path_from_file_url(const Url& url);

// One path segment or query value taken from outside (ids, names): every byte
// except A–Z a–z 0–9 and -._~ becomes %XX, so it can never add a "/", "?",
// "#" or ".." step to the request it is placed in.
std::string percent_encode_component(std::string_view text);

// application/x-www-form-urlencoded: A–Z a–z 0–9 *-._ kept, space → '+',
// every other byte %XX with upper-case digits.
std::string form_urlencode(std::string_view text);
// "k=v&k2=v2", keys and values encoded with form_urlencode; empty input gives "".
std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs);
// Splits at '&', skips empty pieces, '+' reads as space, escapes are decoded and
// bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Decodes %XX escapes byte by byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace zelvane::core
