#pragma once
// The relay's reading of one proxy request head and the head it sends on to
// the secure gateway. Kept apart from the sockets so every rule is tested
// byte for byte.
//
// Threading: pure functions; any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zelvane::securebrowser {

struct Gateway;

struct RelayReply {
  std::string_view status;  // "400 Bad Request"
  std::string_view text;
};

namespace relay_reply {
inline constexpr RelayReply bad_request{"400 Bad Request", "bad request"};
inline constexpr RelayReply bad_target{"400 Bad Request", "bad target"};
inline constexpr RelayReply bad_header{"400 Bad Request", "bad header"};
inline constexpr RelayReply too_many_headers{"400 Bad Request", "too many headers"};
inline constexpr RelayReply session_ended{"403 Forbidden", "secure browser session ended"};
inline constexpr RelayReply proxy_auth{"407 Proxy Authentication Required", "proxy authentication required"};
inline constexpr RelayReply unreachable{"502 Bad Gateway", "secure gateway unreachable"};
inline constexpr RelayReply tls_unavailable{"502 Bad Gateway", "tls unavailable"};
inline constexpr RelayReply bad_gateway_name{"502 Bad Gateway", "bad gateway name"};
inline constexpr RelayReply tls_failed{"502 Bad Gateway", "secure gateway tls failed"};
}  // namespace relay_reply

inline constexpr std::size_t kRelayReadChunk = 2048;
inline constexpr std::size_t kRelayHeadLimit = 16384;
inline constexpr std::size_t kRelayMaxHeaders = 100;
// The realm our web views are asked to authenticate for.
inline constexpr std::string_view kRelayRealm = "zelvane-secure-browser";

// The whole reply: status line, plain-text type, length, "Connection: close",
// then the text. A 407 also names the Basic realm.
std::string relay_reply_bytes(const RelayReply& reply);

// Offset just past the first CR LF CR LF in buf, looking from
// max(0, previous_size - 3) so a terminator split across reads is found;
// npos when there is none.
std::size_t find_head_end(std::string_view buf, std::size_t previous_size);

// Whether the head carries "Proxy-Authorization: <expected>" (the name in any
// case); compared in constant time.
bool client_authorized(std::string_view head, std::string_view expected);

struct GatewayHead {
  std::string bytes;  // the head to send, ending in CR LF CR LF
  bool connect = false;
  std::string host;   // CONNECT target host without brackets (empty otherwise)
};

// The request line and headers checked and rewritten for the gateway: the
// browser's Proxy-Authorization goes, the gateway's comes in; requests other
// than CONNECT lose their hop-by-hop lines and say "Connection: close".
// `head` is everything up to and including the terminator.
std::expected<GatewayHead, RelayReply> build_gateway_head(std::string_view head, std::string_view authorization);

// Whether text can be a TLS server name: an IP address or a DNS name.
bool is_tls_server_name(std::string_view host);

}  // namespace zelvane::securebrowser
