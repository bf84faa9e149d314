/*
 * Splits a URL pattern into globs per component and compares them with the parts of a page URL.
 * The comparison is plain text, so parse first brings the pattern to the spelling that
 * parse_page_url yields: lower-case scheme and host, serialised IPv6, no default port. Each glob
 * is a list of literal pieces with a wildcard between neighbours, which glob_match looks for in
 * order.
 */
#include "manifest/url_pattern.hpp"

#include <algorithm>

#include "core/url.hpp"

namespace zelvane::manifest {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Compares text, so port must already be free of leading zeros: "0443" would not equal "443".
bool is_default_port(std::string_view scheme, std::string_view port) {
  const auto port_number = core::default_port(scheme);
  return port_number && port == std::to_string(*port_number);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops leading zeros the way URL serialisation does ("0443" is port 443).
std::string canonical_port(std::string_view port) {
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return std::string(port);
}

}  // namespace

// The one place that reads a caller's URL: the shared URL parser serialises
// hosts (lower case, IPv6 compressed in brackets) and drops default ports the
// way the web views do.
std::optional<PageUrl> parse_page_url(std::string_view text) {
  auto url = core::parse_url(text);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  PageUrl out;
  out.scheme = url->scheme;
  out.host = *url->host;
  if (url->port) out.port = std::to_string(*url->port);
  out.path = url->path.empty() ? std::string(1, '/') : url->path;
  return out;
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  p.text_ = std::string(text);

  // Reads one component up to an unescaped stop character, splitting it at
  // unescaped wildcards.
  std::size_t i = 0;
  // The glob has at least one piece: "a*b" gives {"a", "b"} and "*" gives {"", ""}, while {""}
  // means empty text. The stop character is left for the caller, and a backslash at the very end
  // stands for itself.
  auto component = [&](std::string_view stops) {
    Glob glob(1);
    while (i < text.size() && stops.find(text[i]) == std::string_view::npos) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        glob.back() += text[i + 1];
        i += 2;
        continue;
      }
      if (text[i] == '*') {
        glob.emplace_back();
      } else {
        glob.back() += text[i];
      }
      ++i;
    }
    return glob;
  };

  p.protocol_ = component(":");
  if (!text.substr(i).starts_with("://") || (p.protocol_.size() == 1 && p.protocol_[0].empty())) return std::nullopt;
  for (auto& piece : p.protocol_) piece = lower(piece);
  i += 3;

  // Read apart from other hosts because the colons inside the brackets would end the component.
  if (i < text.size() && text[i] == '[') {
    const auto close = text.find(']', i);
    if (close == std::string_view::npos) return std::nullopt;
    p.hostname_ = {lower(text.substr(i, close + 1 - i))};
    i = close + 1;
    // Written as a page URL would serialise it, so "[2001:DB8:0::1]" meets "[2001:db8::1]".
    if (p.protocol_.size() == 1) {
      if (auto u = core::parse_url(p.protocol_[0] + "://" + p.hostname_[0] + "/"); u && u->host) {
        p.hostname_ = {*u->host};
      } else {
        return std::nullopt;
      }
    }
  } else {
    p.hostname_ = component(":/?#");
    for (auto& piece : p.hostname_) piece = lower(piece);
  }
  if (p.hostname_.size() == 1 && p.hostname_[0].empty()) return std::nullopt;

  if (i < text.size() && text[i] == ':') {
    ++i;
    Glob port = component("/?#");
    if (port.size() == 1) {
      if (!port[0].empty() && !all_digits(port[0])) return std::nullopt;
      port[0] = canonical_port(port[0]);
      // An explicit default port means the same as none.
      if (!port[0].empty() && !(p.protocol_.size() == 1 && is_default_port(p.protocol_[0], port[0]))) {
        p.port_ = std::move(port);
      }
    } else {
      p.port_ = std::move(port);
    }
  }

  if (i < text.size() && text[i] == '/') {
    p.pathname_ = component("?#");
  } else {
    // Two empty pieces are the glob "*", so any path matches.
    p.pathname_ = {"", ""};
  }
  return p;
}

bool UrlPattern::glob_match(const Glob& glob, std::string_view s) {
  if (glob.size() == 1) return s == glob[0];
  const auto& first = glob.front();
  const auto& last = glob.back();
  // The size test keeps prefix and suffix from sharing characters: "a*a" must not match "a".
  if (s.size() < first.size() + last.size() || !s.starts_with(first) || !s.ends_with(last)) return false;
  std::string_view middle = s.substr(first.size(), s.size() - first.size() - last.size());
  // Taking the earliest hit leaves the most text for later pieces, so no backtracking is needed.
  // For "a*b*c" on "a1b2c" the middle is "1b2", and "b" is found at 1.
  for (std::size_t k = 1; k + 1 < glob.size(); ++k) {
    const auto at = middle.find(glob[k]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + glob[k].size());
  }
  return true;
}

bool UrlPattern::matches(const PageUrl& url) const {
  if (!glob_match(protocol_, url.scheme) || !glob_match(hostname_, url.host)) return false;
  // Without port_, the page must be on its default port; the glob "*" accepts an empty port as
  // well.
  if (port_ ? !glob_match(*port_, url.port) : !url.port.empty()) return false;
  return glob_match(pathname_, url.path);
}

}  // namespace zelvane::manifest
