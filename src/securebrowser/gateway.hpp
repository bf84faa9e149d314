#pragma once
// The records the Tarsel page opens a secure-browser window with, and the
// checked gateway that the relay carries traffic to.
//
// Threading: pure functions (validate_gateway reads the clock); any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace zelvane::securebrowser {

struct GatewayArgs {
  std::string proxy_url;
  std::string username;
  std::string password;  // kept only in memory
  std::string expires_at;
};

struct Dlp {
  bool block_downloads = false;
  bool block_uploads = false;
  bool disable_clipboard = false;
  bool disable_print = false;
  bool disable_screenshots = false;
  bool watermark = false;
  bool private_mode = false;
  std::uint32_t session_timeout_min = 0;
};

struct OpenArgs {
  std::string url;
  std::optional<GatewayArgs> gateway;
  Dlp dlp;
  std::string watermark_text;
};

// The checked gateway. `authorization` holds the password in encoded form and
// must never reach a log line or an answer.
struct Gateway {
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
  bool tls = false;
  std::string authorization;  // "Basic ..."
  std::int64_t expires_at = 0;  // seconds since the epoch
};

// Strict readers of the page's objects: a missing required key, a repeated
// key or a value of the wrong type refuses the whole argument.
core::Result<GatewayArgs> read_gateway_args(const core::json::Value& value);
core::Result<OpenArgs> read_open_args(const core::json::Value& value);

// "invalid proxy url", "invalid proxy scheme", "invalid proxy host",
// "invalid proxy port", "invalid credentials", "invalid expiry",
// "credentials expired".
core::Result<Gateway> validate_gateway(const GatewayArgs& args, const core::Clock& clock = core::system_clock());

// RFC 3339 with an offset, optionally followed by an RFC 9557 annotation;
// whole seconds since the epoch (the fraction dropped, towards the past).
std::optional<std::int64_t> parse_expiry(std::string_view text);

// The page URL of secure_browser_open: at most 4096 bytes, absolute http(s)
// with a host and without credentials. "invalid url" otherwise.
core::Status check_open_url(std::string_view url);

// Control characters (U+0000..U+001F, U+007F..U+009F) dropped, at most 120
// characters kept.
std::string clean_watermark(std::string_view text);

}  // namespace zelvane::securebrowser
