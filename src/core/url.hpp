#pragma once
// URLs parsed and serialised the way browsers do (the URL Standard), so that
// origin checks and rewritten addresses agree with what the web views see.
// Every component is kept in its serialised form: comparing texts compares URLs.

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Decodes %XX escapes byte by byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace zelvane::core
