#pragma once
// The WebSocket client of the background connection, on the settings of the
// session's HTTP/1.1-only client: its user agent, its extra root
// certificates beside the system store, and its proxy choice (the explicit
// proxy unless the host is on the bypass list, else the proxy auto-config
// answer for the URL). Every proxy kind the REST client accepts works: an
// HTTP CONNECT tunnel, an HTTPS proxy (TLS to the proxy, then CONNECT),
// SOCKS4, SOCKS4a, SOCKS5 and SOCKS5 with remote name resolution.
//
// Threading: create with the runtime's io_context; every call may come from
// any thread. Completions run on the connection's own strand and must hand
// work elsewhere quickly. One read and one close may be outstanding at once.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/tarsel.hpp"

namespace boost::asio {
class io_context;
}

namespace zelvane::live {

inline constexpr std::size_t kMaxWsMessage = 4 * 1024 * 1024;

struct WsTarget {
  std::string url;     // "http(s)://host[:port]/ws"
  std::string token;   // bearer token
  std::string origin;  // the session's server address
};

struct WsMessage {
  bool text = true;
  std::string data;
};

struct WsReadError {
  bool closed = false;  // the stream ended (close frame or end of stream)
  std::string text;
};

class WsConnection {
 public:
  static std::shared_ptr<WsConnection> create(boost::asio::io_context& io, net::ClientSettings settings,
                                              std::size_t max_message = kMaxWsMessage);
  virtual ~WsConnection() = default;

  // Connects (through the proxy), upgrades with the headers Authorization,
  // Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key, Origin,
  // X-Client in this order, and checks the answer: a status other than 101
  // gives that status's TarselError (401: Unauthorized), a wrong or missing
  // Sec-WebSocket-Accept gives Invalid "websocket accept", a transport
  // failure gives Network.
  virtual void connect(WsTarget target, std::function<void(net::TarselResult<void>)> done) = 0;
  // The next text or binary message.
  virtual void read(std::function<void(std::expected<WsMessage, WsReadError>)> done) = 0;
  // Called for every ping, pong and close frame received.
  virtual void on_control(std::function<void()> fn) = 0;
  // Sends a close frame without code or reason; done when sent or failed.
  virtual void close(std::function<void()> done) = 0;
  // Drops the connection without a closing handshake; pending operations
  // complete with errors.
  virtual void drop() = 0;
};

// The proxy for a URL under the client settings; none: connect directly.
// May wait up to the auto-config time limit: never call on the main thread.
std::optional<std::string> proxy_for_url(const net::ClientSettings& settings, std::string_view url);

// The bypass list rule of the REST client: comma-separated names, "*" for
// all, a name matches itself and its subdomains (a leading dot is ignored).
bool no_proxy_matches(std::string_view list, std::string_view host);

}  // namespace zelvane::live
