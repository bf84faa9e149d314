/*
 * Turns proxy settings into a route for one URL and puts that route on a libcurl handle. Settings
 * become ProxyRules, proxy_route weighs them against the URL without waiting, and
 * resolve_proxy_route settles an AskPac result with a blocking query. Bypass entries are compared
 * as text for domains and as parsed bytes for addresses, so two spellings of one IPv6 address
 * compare equal. No state is kept here between calls.
 */
#include "net/proxy_choice.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdint>

#include "core/text.hpp"
#include "core/url.hpp"
#include "net/http_client.hpp"
#include "net/net_config.hpp"
#include "net/pac_handle.hpp"

namespace zelvane::net {

namespace {

std::string strip_brackets(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

struct IpAddr {
  int family = 0;  // AF_INET or AF_INET6
  // Network byte order. IPv4 fills the first 4 bytes and the rest stay zero, so whole arrays can
  // be compared once the families agree.
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<IpAddr> parse_ip(const std::string& text) {
  IpAddr ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool range_matches(std::string_view piece, const std::optional<IpAddr>& host) {
  const auto slash = piece.find('/');
  const auto net = parse_ip(strip_brackets(std::string(piece.substr(0, slash))));
  std::string_view len_text = piece.substr(slash + 1);
  if (len_text.starts_with('+')) len_text.remove_prefix(1);
  // At most three characters keeps len at 999 or below, so the sum cannot overflow before the
  // range check.
  if (!net || len_text.empty() || len_text.size() > 3) return false;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return false;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  if (len > (net->family == AF_INET ? 32u : 128u)) return false;
  if (!host || host->family != net->family) return false;
  for (unsigned bit = 0; bit < len; ++bit) {
    // Bits count from the most significant end: bit 10 is byte 1 with mask 0x20.
    const unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
    if ((host->bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

std::optional<std::string> host_of(std::string_view url) {
  auto parsed = core::parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return *parsed->host;
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host_text) {
  const std::string host = strip_brackets(core::lower_ascii(host_text));
  // None for a host name, which can then match only "*" or a domain entry.
  const auto host_ip = parse_ip(host);
  while (true) {
    const auto comma = list.find(',');
    const std::string piece = core::lower_ascii(core::trim_c_space(list.substr(0, comma)));
    if (!piece.empty()) {
      if (piece == "*") return true;
      if (piece.find('/') != std::string::npos) {
        if (range_matches(piece, host_ip)) return true;
      } else if (const auto ip = parse_ip(strip_brackets(piece))) {
        if (host_ip && host_ip->family == ip->family && host_ip->bytes == ip->bytes) return true;
      } else {
        // "*.corp.test" and ".corp.test" both shrink to "corp.test". That matches "a.corp.test",
        // where a dot stands before the suffix, but not "mycorp.test". An entry that shrinks to
        // nothing matches no host.
        std::string_view domain = piece;
        while (domain.starts_with("*.")) domain.remove_prefix(2);
        while (domain.starts_with('.')) domain.remove_prefix(1);
        if (!domain.empty() &&
            (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                host[host.size() - domain.size() - 1] == '.')))
          return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

ProxyRules proxy_rules(const ClientSettings& settings) { return {settings.proxy, settings.no_proxy, settings.pac}; }

ProxyRules proxy_rules(const NetConfig& net) {
  ProxyRules rules;
  if (net.proxy && !net.proxy->empty()) {
    rules.proxy = parse_proxy_url(*net.proxy);  // an unusable value is ignored silently
    // Empty rules also leave out the PAC handle, so an unusable proxy value leads to the
    // Environment route, not to a PAC query.
    if (!rules.proxy) return {};
  } else {
    rules.pac = net.pac;
  }
  if (rules.proxy || rules.pac) rules.no_proxy = net.no_proxy;
  return rules;
}

// Both failure cases give Direct and never Environment, so the environment's proxy variables stay
// out once PAC is in charge.
ProxyRoute ProxyRoute::from_pac(const std::optional<std::string>& answer) {
  if (!answer) return direct();
  auto url = parse_proxy_url(*answer);
  return url ? via(std::move(*url)) : direct();
}

ProxyRoute proxy_route(const ProxyRules& rules, std::string_view url) {
  if (!rules.proxy && !rules.pac) return {};
  if (rules.no_proxy) {
    const auto host = host_of(url);
    // A URL without a readable host skips the bypass list and goes on to the proxy or PAC.
    if (host && no_proxy_matches(*rules.no_proxy, *host)) return ProxyRoute::direct();
  }
  // An empty proxy is a caller's way of saying "direct, whatever else".
  if (rules.proxy) return rules.proxy->empty() ? ProxyRoute::direct() : ProxyRoute::via(*rules.proxy);
  return {ProxyRoute::Kind::AskPac, {}};
}

ProxyRoute resolve_proxy_route(const ProxyRules& rules, std::string_view url) {
  ProxyRoute route = proxy_route(rules, url);
  // rules.pac is not null here: proxy_route returns AskPac only when there is no proxy and the
  // handle is set.
  if (route.kind == ProxyRoute::Kind::AskPac) route = ProxyRoute::from_pac(rules.pac->resolve(url));
  return route;
}

std::optional<std::string> proxy_url_of(const ProxyRoute& route) {
  if (route.kind == ProxyRoute::Kind::Proxy) return route.proxy;
  return std::nullopt;
}

void apply_proxy_route(void* curl_easy, const ProxyRoute& route) {
  CURL* easy = static_cast<CURL*>(curl_easy);
  switch (route.kind) {
    case ProxyRoute::Kind::Direct:
    case ProxyRoute::Kind::AskPac:  // never reaches a transfer; direct is the safe reading
      // An empty string turns proxying off in libcurl, whereas leaving the option unset would let
      // it read the environment.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      break;
    case ProxyRoute::Kind::Proxy:
      curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      break;
    case ProxyRoute::Kind::Environment:
      // No option is touched, so a reused handle keeps whatever proxy options it already had.
      break;
  }
}

}  // namespace zelvane::net
