#pragma once
// Remote URL patterns of the permission grants, in the constructor-string
// form ("https://*", "http://localhost:*", "https://tarsel.example.com/*").
//
// The grants only use whole-component wildcards and literal text, so this
// matches the subset they need: protocol, hostname, port and pathname, each
// literal text with "*" standing for any run of characters. A component that
// the pattern leaves out after the host (pathname, search, hash) matches
// anything; a left-out port matches only the scheme's default port, and "*"
// any port. "\" makes the next character literal. A bracketed IPv6 host
// ("[2001:db8::1]") is taken literally, colons included, so a server
// configured by an IPv6 address is granted like any other.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::manifest {

// The parts of a page URL that patterns and the local origin look at.
// host is lower-case, IPv6 in brackets; port is empty for the default port.
struct PageUrl {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

// Parses the URL of a calling page; nothing when it has no host.
std::optional<PageUrl> parse_page_url(std::string_view text);

class UrlPattern {
 public:
  static std::optional<UrlPattern> parse(std::string_view text);

  bool matches(const PageUrl& url) const;
  const std::string& text() const { return text_; }

 private:
  // Pieces of a component split at its wildcards: {"a", "b"} is "a*b".
  using Glob = std::vector<std::string>;
  static bool glob_match(const Glob& glob, std::string_view s);

  std::string text_;
  Glob protocol_;
  Glob hostname_;
  std::optional<Glob> port_;  // none: the default port only
  Glob pathname_;
};

}  // namespace zelvane::manifest
