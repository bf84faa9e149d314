/*
 * Turns the raw bytes of a proxy request head into either a rewritten head or a refusal.
 * find_head_end tells when the head is complete, and client_authorized and build_gateway_head then
 * read it. Both cut it into lines through the same two helpers, so they agree on where each header
 * starts. No state is kept between calls, and a refusal is a fixed RelayReply that
 * relay_reply_bytes turns into a full response.
 */
#include "securebrowser/relay/relay_head.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <vector>

#include "core/text.hpp"
#include "core/url.hpp"

namespace zelvane::securebrowser {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The result holds at least one element, even for empty input, so lines.front() is valid. The
// views point into head and must not outlive it.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto pos = head.find("\r\n", start);
    if (pos == std::string_view::npos) {
      lines.push_back(head.substr(start));
      return lines;
    }
    lines.push_back(head.substr(start, pos - start));
    start = pos + 2;
  }
}

// Without this, split_lines would end with two empty lines, which build_gateway_head refuses as
// headers without a colon.
std::string_view strip_terminator(std::string_view head) {
  if (head.ends_with("\r\n\r\n")) head.remove_suffix(4);
  return head;
}

bool valid_connect_target(std::string_view target, std::string& host_out) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:443"
  // gives "[::1]" and "443", and the brackets then come off.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port must be digits: "80x" stops early and fails. Five digits can still exceed the
  // range, so 70000 is refused here.
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return false;
  host_out = std::string(host);
  return true;
}

bool valid_absolute_target(std::string_view target) {
  if (target.size() < 7 || !iequals(target.substr(0, 7), "http://")) return false;
  auto url = core::parse_url(target);
  return url && url->scheme == "http" && url->host && !url->host->empty();
}

}  // namespace

std::string relay_reply_bytes(const RelayReply& reply) {
  std::string out = "HTTP/1.1 ";
  out += reply.status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (reply.status == relay_reply::proxy_auth.status) {
    out += "Proxy-Authenticate: Basic realm=\"";
    out += kRelayRealm;
    out += "\"\r\n";
  }
  // The length counts bytes of the text, not characters.
  out += "Content-Length: " + std::to_string(reply.text.size()) + "\r\nConnection: close\r\n\r\n";
  out += reply.text;
  return out;
}

std::size_t find_head_end(std::string_view buf, std::size_t previous_size) {
  // Up to three bytes of the terminator may have come with the earlier read. With previous_size 10
  // the search starts at 7, so a terminator at bytes 7 to 10 is found.
  const std::size_t from = previous_size > 3 ? previous_size - 3 : 0;
  auto pos = buf.find("\r\n\r\n", from);
  return pos == std::string_view::npos ? pos : pos + 4;
}

bool client_authorized(std::string_view head, std::string_view expected) {
  // An empty expected value would match an empty header, because comparing zero bytes reports
  // equality.
  if (expected.empty()) return false;
  const auto lines = split_lines(strip_terminator(head));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || !iequals(lines[i].substr(0, colon), "proxy-authorization")) continue;
    std::string_view value = lines[i].substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The sizes must agree first, as CRYPTO_memcmp reads the same number of bytes from both sides.
    // A header that does not match leaves the loop running, so a later one can still succeed.
    if (value.size() == expected.size() && CRYPTO_memcmp(value.data(), expected.data(), value.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::expected<GatewayHead, RelayReply> build_gateway_head(std::string_view head, std::string_view authorization) {
  if (!core::is_valid_utf8(head)) return std::unexpected(relay_reply::bad_request);
  const auto lines = split_lines(strip_terminator(head));
  const std::string_view request_line = lines.front();

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto sp = request_line.find(' ', start);
    // Two spaces in a row give an empty part, so the count below is no longer three and the
    // request is refused.
    parts.push_back(request_line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (parts.size() != 3) return std::unexpected(relay_reply::bad_request);
  const std::string_view method = parts[0], target = parts[1], version = parts[2];
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) ||
      !version.starts_with("HTTP/1.")) {
    return std::unexpected(relay_reply::bad_request);
  }

  GatewayHead out;
  out.connect = method == "CONNECT";
  if (out.connect ? !valid_connect_target(target, out.host) : !valid_absolute_target(target)) {
    return std::unexpected(relay_reply::bad_target);
  }

  // The added lines take less than 64 bytes, so the appends fit in this one reservation.
  out.bytes.reserve(head.size() + authorization.size() + 64);
  out.bytes.append(request_line).append("\r\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (i > kRelayMaxHeaders) return std::unexpected(relay_reply::too_many_headers);
    const std::string_view line = lines[i];
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(relay_reply::bad_header);
    const std::string_view name = line.substr(0, colon);
    // A space before the colon would keep a name from matching the filters below. Lines are split
    // at CR LF pairs only, so a lone CR or LF can still sit inside one.
    if (name.empty() || name.find(' ') != std::string_view::npos || line.find('\r') != std::string_view::npos ||
        line.find('\n') != std::string_view::npos) {
      return std::unexpected(relay_reply::bad_header);
    }
    if (iequals(name, "proxy-authorization")) continue;
    if (!out.connect && (iequals(name, "proxy-connection") || iequals(name, "connection") ||
                         iequals(name, "keep-alive"))) {
      continue;
    }
    out.bytes.append(line).append("\r\n");
  }
  out.bytes.append("Proxy-Authorization: ").append(authorization).append("\r\n");
  if (!out.connect) out.bytes.append("Connection: close\r\n");
  out.bytes.append("\r\n");
  return out;
}

bool is_tls_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  const std::string text(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) return true;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    // The loop runs one step past the last character so that the final label gets the same length
    // check as the others.
    if (i == host.size() || host[i] == '.') {
      // An empty label is accepted only after a closing dot: "example.com." passes, while "a..b"
      // and "." fail.
      if (label == 0 || label > 63) return i == host.size() && label == 0 && i > 0 && host[i - 1] == '.';
      label = 0;
      continue;
    }
    const char c = host[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
    ++label;
  }
  return true;
}

}  // namespace zelvane::securebrowser
