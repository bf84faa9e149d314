/*
 * Turns the page's JSON arguments into checked values for opening a window. The readers only
 * establish the shape of the records; the meaning of their texts is checked separately.
 * validate_gateway takes the raw gateway record, uses parse_expiry for its end time and builds a
 * Gateway with a ready authorization value, or returns the text of the first check that failed.
 * check_open_url and clean_watermark handle the page address and the overlay text on their own.
 * Nothing is shared between calls.
 */
#include "securebrowser/gateway.hpp"

#include "core/base64.hpp"
#include "core/url.hpp"

namespace zelvane::securebrowser {

inline auto json_fields(core::json::For<GatewayArgs>) {
  using namespace core::json;
  return std::tuple{required("proxyUrl", &GatewayArgs::proxy_url), required("username", &GatewayArgs::username),
                    required("password", &GatewayArgs::password), required("expiresAt", &GatewayArgs::expires_at)};
}

inline auto json_fields(core::json::For<Dlp>) {
  using namespace core::json;
  return std::tuple{field("blockDownloads", &Dlp::block_downloads),
                    field("blockUploads", &Dlp::block_uploads),
                    field("disableClipboard", &Dlp::disable_clipboard),
                    field("disablePrint", &Dlp::disable_print),
                    field("disableScreenshots", &Dlp::disable_screenshots),
                    field("watermark", &Dlp::watermark),
                    field("privateMode", &Dlp::private_mode),
                    field("sessionTimeoutMin", &Dlp::session_timeout_min)};
}

inline auto json_fields(core::json::For<OpenArgs>) {
  using namespace core::json;
  return std::tuple{required("url", &OpenArgs::url), field("gateway", &OpenArgs::gateway),
                    field("dlp", &OpenArgs::dlp), field("watermarkText", &OpenArgs::watermark_text)};
}

namespace {

// Accepts bytes 33 to 126, so space, DEL and every byte of a non-ASCII UTF-8 character are
// refused. An empty text passes, which is why callers test for that themselves.
bool printable_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_expiry(std::string_view text) {
  // An RFC 9557 suffix annotates the instant without changing it.
  if (auto bracket = text.find('['); bracket != std::string_view::npos) {
    // Only the closing bracket is checked, not what the annotation says:
    // "2030-01-01T00:00:00Z[Europe/Paris]" is read as "2030-01-01T00:00:00Z".
    if (text.back() != ']') return std::nullopt;
    text = text.substr(0, bracket);
  }
  auto t = core::parse_rfc3339(text);
  if (!t) return std::nullopt;
  // floor rounds down on both sides of the epoch: 1.9 s becomes 1 and -0.5 s becomes -1. A plain
  // cast would turn the latter into 0, and validate_gateway would no longer see it as negative.
  return std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
}

core::Result<GatewayArgs> read_gateway_args(const core::json::Value& value) {
  return core::json::from_value<GatewayArgs>(value);
}

core::Result<OpenArgs> read_open_args(const core::json::Value& value) {
  // A null gateway means none; the record reader takes null for texts only.
  if (value.is_object() && value.contains("gateway") && value["gateway"].is_null()) {
    // The caller's value is const, so the null key is removed from a copy; the reader then treats
    // the gateway as absent.
    core::json::Value copy = value;
    copy.erase("gateway");
    return core::json::from_value<OpenArgs>(copy);
  }
  if (value.is_array() && value.size() >= 2 && value[1].is_null()) {
    core::json::Value copy = value;
    copy[1] = core::json::Value::object();
    auto out = core::json::from_value<OpenArgs>(copy);
    if (out) out->gateway.reset();
    return out;
  }
  return core::json::from_value<OpenArgs>(value);
}

// The order of the checks decides which error is reported: a URL with both a foreign scheme and a
// path yields "invalid proxy scheme".
core::Result<Gateway> validate_gateway(const GatewayArgs& args, const core::Clock& clock) {
  auto url = core::parse_url(args.proxy_url);
  if (!url) return core::fail("invalid proxy url");
  Gateway g;
  if (url->scheme == "http") {
    g.tls = false;
  } else if (url->scheme == "https") {
    g.tls = true;
  } else {
    return core::fail("invalid proxy scheme");
  }
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment ||
      !(url->path.empty() || url->path == "/")) {
    return core::fail("invalid proxy url");
  }
  if (!url->host || url->host->empty()) return core::fail("invalid proxy host");
  std::string_view host = *url->host;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // Stripping can leave nothing, as with "[]", so emptiness is tested again after the first check.
  if (host.empty()) return core::fail("invalid proxy host");
  g.host = std::string(host);
  const auto port = url->port ? url->port : core::default_port(url->scheme);
  if (!port || *port == 0) return core::fail("invalid proxy port");
  g.port = *port;

  // Basic credentials are split at the first colon: user "a:b" with password "c" would be read as
  // user "a" with password "b:c". The password itself may contain colons.
  if (args.username.empty() || args.username.size() > 256 || !printable_ascii(args.username) ||
      args.username.find(':') != std::string::npos) {
    return core::fail("invalid credentials");
  }
  if (args.password.empty() || args.password.size() > 512 || !printable_ascii(args.password)) {
    return core::fail("invalid credentials");
  }
  const auto expires = parse_expiry(args.expires_at);
  if (!expires || *expires < 0) return core::fail("invalid expiry");
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
  // Both sides are whole seconds and equality counts as expired: an expiry of 100.9 s is refused
  // at 100.2 s, so credentials may lapse up to a second early but not late.
  if (*expires <= now) return core::fail("credentials expired");
  g.expires_at = *expires;
  // User "a" and password "b" give "Basic YTpi".
  g.authorization = "Basic " + core::base64_encode(args.username + ":" + args.password);
  return g;
}

core::Status check_open_url(std::string_view text) {
  // Checked before parsing, so an overlong text never reaches the parser.
  if (text.size() > 4096) return core::fail("invalid url");
  auto url = core::parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
      !url->username.empty() || !url->password.empty()) {
    return core::fail("invalid url");
  }
  return {};
}

// Expects valid UTF-8, since the lead byte alone decides a character's length. The limit counts
// kept characters, not bytes, so the result can reach 480 bytes; dropped controls do not use it
// up.
std::string clean_watermark(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < 120;) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A character cut off at the end is left out. This also guarantees that text[i + 1] exists in
    // the two-byte test below.
    if (i + len > text.size()) break;
    const bool control = c < 32 || c == 127 ||
                         (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                          static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (!control) {
      out.append(text.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return out;
}

}  // namespace zelvane::securebrowser
