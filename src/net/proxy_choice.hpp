#pragma once
// The one rule that decides how a request reaches its destination. Every
// path that connects to the Tarsel or the update server (the HTTP client, the
// streamed downloads, the live-event WebSocket, the updater) asks here, so the
// managed proxy, its bypass list and the PAC answers mean the same everywhere.
//
// The rule: a managed proxy or a PAC handle replaces the environment's proxy
// variables entirely (NO_PROXY included); a host on the managed bypass list
// connects directly without asking PAC; otherwise the managed proxy, or the
// PAC answer, or direct. Only when neither is configured does the HTTP
// library follow the environment.
//
// Threading: pure functions, except resolve_proxy_route, which may block the
// calling thread for the PAC wait (at most 3 s).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::net {

class PacHandle;
struct ClientSettings;
struct NetConfig;

// Whether host (as in a URL, brackets allowed) matches a comma-separated
// bypass list: "*", address ranges ("10.0.0.0/8"), addresses and domains
// (".corp.test", "*.corp.test", a domain also matching its subdomains).
bool no_proxy_matches(std::string_view list, std::string_view host);

// The managed proxy settings, as a client holds them.
struct ProxyRules {
  std::optional<std::string> proxy;     // a parsed proxy URL
  std::optional<std::string> no_proxy;  // the managed bypass list
  std::shared_ptr<PacHandle> pac;       // asked only without a proxy
};

ProxyRules proxy_rules(const ClientSettings& settings);
// From the managed configuration: an unusable proxy value counts as none.
ProxyRules proxy_rules(const NetConfig& net);

struct ProxyRoute {
  enum class Kind {
    Environment,  // nothing managed: the HTTP library's own default
    Direct,
    Proxy,
    AskPac,  // only from proxy_route: the PAC answer decides
  };
  Kind kind = Kind::Environment;
  std::string proxy;  // with Proxy

  static ProxyRoute direct() { return {Kind::Direct, {}}; }
  static ProxyRoute via(std::string url) { return {Kind::Proxy, std::move(url)}; }
  // A PAC answer: a usable proxy URL, else direct.
  static ProxyRoute from_pac(const std::optional<std::string>& answer);
  bool operator==(const ProxyRoute&) const = default;
};

// The decision without waiting: AskPac when the PAC answer decides.
ProxyRoute proxy_route(const ProxyRules& rules, std::string_view url);

// The same, asking PAC (blocking) when needed; never AskPac.
ProxyRoute resolve_proxy_route(const ProxyRules& rules, std::string_view url);

// The proxy URL to connect through, none for a direct connection (callers
// without the environment fall-back: the WebSocket and the updater).
std::optional<std::string> proxy_url_of(const ProxyRoute& route);

// Sets a libcurl easy handle (CURL*) to the route. For Direct and Proxy both
// CURLOPT_PROXY and CURLOPT_NOPROXY are set: the decision is made here and
// libcurl must not make another from the environment's variables.
void apply_proxy_route(void* curl_easy, const ProxyRoute& route);

}  // namespace zelvane::net
