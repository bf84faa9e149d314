#include "manifest/url_pattern.hpp"

#include <algorithm>

namespace zelvane::manifest {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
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

// The one place that reads a caller's URL; the permission check relies on
// the host and port being serialised the way the URL parser does.
std::optional<PageUrl> parse_page_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  PageUrl url;
  url.scheme = lower(text.substr(0, colon));
  if (!std::all_of(url.scheme.begin(), url.scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }) || !(url.scheme[0] >= 'a' && url.scheme[0] <= 'z')) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = lower(authority.substr(0, close + 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto c = authority.find(':');
    url.host = lower(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (url.host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (!all_digits(port)) return std::nullopt;
    url.port = canonical_port(port);
    if (url.port == default_port(url.scheme)) url.port.clear();
  }
  const auto path_end = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, path_end));
  if (url.path.empty()) url.path.push_back('/');
  return url;
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  p.text_ = std::string(text);

  // Reads one component up to an unescaped stop character, splitting it at
  // unescaped wildcards.
  std::size_t i = 0;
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

  if (i < text.size() && text[i] == '[') {
    const auto close = text.find(']', i);
    if (close == std::string_view::npos) return std::nullopt;
    p.hostname_ = {lower(text.substr(i, close + 1 - i))};
    i = close + 1;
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
      if (!port[0].empty() && !(p.protocol_.size() == 1 && port[0] == default_port(p.protocol_[0]))) {
        p.port_ = std::move(port);
      }
    } else {
      p.port_ = std::move(port);
    }
  }

  if (i < text.size() && text[i] == '/') {
    p.pathname_ = component("?#");
  } else {
    p.pathname_ = {"", ""};
  }
  return p;
}

bool UrlPattern::glob_match(const Glob& glob, std::string_view s) {
  if (glob.size() == 1) return s == glob[0];
  const auto& first = glob.front();
  const auto& last = glob.back();
  if (s.size() < first.size() + last.size() || !s.starts_with(first) || !s.ends_with(last)) return false;
  std::string_view middle = s.substr(first.size(), s.size() - first.size() - last.size());
  for (std::size_t k = 1; k + 1 < glob.size(); ++k) {
    const auto at = middle.find(glob[k]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + glob[k].size());
  }
  return true;
}

bool UrlPattern::matches(const PageUrl& url) const {
  if (!glob_match(protocol_, url.scheme) || !glob_match(hostname_, url.host)) return false;
  if (port_ ? !glob_match(*port_, url.port) : !url.port.empty()) return false;
  return glob_match(pathname_, url.path);
}

}  // namespace zelvane::manifest
