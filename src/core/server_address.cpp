/*
 * Reduces typed text to one comparable server address, rebuilding it from the parsed parts so that
 * a path or query falls away.
 */
#include "core/server_address.hpp"

#include "core/loopback.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zelvane::core {

namespace {

}  // namespace

Result<std::string> normalize_server(std::string_view text) {
  const std::string_view trimmed = trim_c_space(text);
  if (trimmed.empty()) return fail("empty");
  std::string candidate(trimmed);
  // Added before parsing, so that "host:8443" is read as a host with a port and not as a scheme.
  if (candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
  auto url = parse_url(candidate);
  if (!url || !url->host || url->host->empty() || !url->username.empty() || !url->password.empty() ||
      (url->scheme != "http" && url->scheme != "https"))
    return fail("invalid");
  if (url->scheme == "http" && !is_loopback_host(*url->host)) return fail("https-required");
  std::string out = url->scheme + "://" + *url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out;
}

}  // namespace zelvane::core
