// The WebSocket client on Beast. The connection is built in layers over a
// type-erased byte stream so that every combination of proxy and TLS
// (plain, TLS, TLS inside a TLS proxy tunnel) shares one WebSocket type.

#include "live/ws_client.hpp"

// GCC 12 at -O2 takes the awaitable frame's sized delete for a mismatch with
// its allocation in large coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "core/base64.hpp"
#include "core/url.hpp"
#include "net/proxy_choice.hpp"

namespace zelvane::live {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Makes a co_await return the error code as the first tuple element instead of throwing, so each
// step can turn it into its own message.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// One layer of the connection: TCP, or TLS over a lower layer.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The handler type is erased because a virtual function cannot be a template. An implementation
  // may transfer fewer bytes than the buffer holds.
  virtual void read_some(asio::mutable_buffer b, IoHandler h) = 0;
  virtual void write_some(asio::const_buffer b, IoHandler h) = 0;
};

// Picks the first non-empty buffer of a sequence, because a layer takes a single buffer. For sizes
// 0, 14 and 500 it gives the 14-byte one; the short transfer is allowed for a "some" operation,
// and the caller comes back for the rest. If all are empty, an empty buffer results.
template <class Seq>
auto first_buffer(const Seq& seq) {
  using B = std::conditional_t<asio::is_mutable_buffer_sequence<Seq>::value, asio::mutable_buffer,
                               asio::const_buffer>;
  for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
    B b(*it);
    if (b.size() > 0) return b;
  }
  return B();
}

// The stream type every upper layer sees.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  // Copies of this object share the same layer, so moving or copying it never duplicates the
  // connection.
  AnyStream(executor_type ex, std::shared_ptr<ByteStream> s) : ex_(std::move(ex)), s_(std::move(s)) {}
  executor_type get_executor() noexcept { return ex_; }
  using lowest_layer_type = AnyStream;
  lowest_layer_type& lowest_layer() noexcept { return *this; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    // The lambda holds its own reference to the layer, so starting the operation does not depend
    // on this object staying in place.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [s = s_](auto handler, asio::mutable_buffer buf) { s->read_some(buf, std::move(handler)); }, token,
        first_buffer(b));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [s = s_](auto handler, asio::const_buffer buf) { s->write_some(buf, std::move(handler)); }, token,
        first_buffer(b));
  }

 private:
  executor_type ex_;
  std::shared_ptr<ByteStream> s_;
};

// The WebSocket layer ends a connection by dropping it; the socket itself is
// closed by the connection's drop().
[[maybe_unused]] void teardown(beast::role_type, AnyStream&, error_code& ec) { ec = {}; }
[[maybe_unused]] void beast_close_socket(AnyStream&) {}
template <class Handler>
void async_teardown(beast::role_type, AnyStream& s, Handler&& handler) {
  // Posted rather than called directly, because an asynchronous operation must not run its handler
  // from inside the call that starts it.
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}

class TcpLayer final : public ByteStream {
 public:
  explicit TcpLayer(tcp::socket sock) : sock_(std::move(sock)) {}
  void read_some(asio::mutable_buffer b, IoHandler h) override { sock_.async_read_some(b, std::move(h)); }
  void write_some(asio::const_buffer b, IoHandler h) override { sock_.async_write_some(b, std::move(h)); }
  // Closing makes reads and writes still pending on the socket complete with an error, which ends
  // the layers above too. Errors are ignored because the peer may already have gone.
  void close() {
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

 private:
  tcp::socket sock_;
};

class TlsLayer final : public ByteStream {
 public:
  // The TLS stream owns the lower layer but not the context, which Connection keeps in contexts_.
  TlsLayer(AnyStream lower, ssl::context& ctx) : tls_(std::move(lower), ctx) {}
  ssl::stream<AnyStream>& stream() { return tls_; }
  void read_some(asio::mutable_buffer b, IoHandler h) override { tls_.async_read_some(b, std::move(h)); }
  void write_some(asio::const_buffer b, IoHandler h) override { tls_.async_write_some(b, std::move(h)); }

 private:
  ssl::stream<AnyStream> tls_;
};

// Decodes the user name and password of a URL: "p%40ss" becomes "p@ss". A percent sign without two
// hex digits after it, as in "100%", stays as it is, and so does a plus.
std::string pct_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The resolver and make_address want "::1", while a URL writes "[::1]".
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct Endpoint {
  std::string host;  // as in the URL ("[::1]" keeps brackets)
  std::uint16_t port = 0;
  std::string user, password;
  // The brackets kept in host make an IPv6 result unambiguous, as in "[::1]:443".
  std::string host_port() const { return host + ":" + std::to_string(port); }
};

// Puts the failed step in front of the system's text, giving messages of the form "connect HOST:
// reason".
net::TarselError transport(std::string_view what, const error_code& ec) {
  return net::TarselError::network(std::string(what) + ": " + ec.message());
}

class Connection final : public WsConnection, public std::enable_shared_from_this<Connection> {
 public:
  // Every operation runs on this strand, which is why the fields have no mutex. Code that touches
  // them from elsewhere must dispatch to it first.
  Connection(asio::io_context& io, net::ClientSettings settings, std::size_t max_message)
      : strand_(asio::make_strand(io)), settings_(std::move(settings)), max_message_(max_message) {}

  void connect(WsTarget target, std::function<void(net::TarselResult<void>)> done) override {
    // Holding self keeps the connection alive until the coroutine has ended, even if the caller
    // drops its pointer.
    auto self = shared_from_this();
    asio::co_spawn(
        strand_, [self, target = std::move(target)]() { return self->run_connect(target); },
        [self, done = std::move(done)](std::exception_ptr e, net::TarselResult<void> r) {
          // An exception that escapes the coroutine becomes a network error, so done is called in
          // that case as well.
          if (e) r = std::unexpected(net::TarselError::network("websocket: unexpected failure"));
          done(std::move(r));
        });
  }

  // Reads one whole message. Call it after connect has reported success, and start the next read
  // only when this one is done: Beast allows a single pending read, and all reads share buffer_.
  void read(std::function<void(std::expected<WsMessage, WsReadError>)> done) override {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, done = std::move(done)]() mutable {
      if (!self->ws_) return done(std::unexpected(WsReadError{false, "not connected"}));
      self->ws_->async_read(self->buffer_, [self, done = std::move(done)](error_code ec, std::size_t) {
        // These three codes mean that the other side ended the connection, and the true flag tells
        // the caller so; other errors are reported with false.
        if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
          return done(std::unexpected(WsReadError{true, ec.message()}));
        }
        if (ec) return done(std::unexpected(WsReadError{false, ec.message()}));
        WsMessage m;
        m.text = self->ws_->got_text();
        m.data = beast::buffers_to_string(self->buffer_.data());
        // Without this the next message would be appended to the old bytes and delivered together
        // with them.
        self->buffer_.consume(self->buffer_.size());
        done(std::move(m));
      });
    });
  }

  // Replaces any earlier function. Beast reports ping, pong and close frames while a read is in
  // progress, so fn is called only as long as the caller keeps reading.
  void on_control(std::function<void()> fn) override {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, fn = std::move(fn)] { self->control_ = fn; });
  }

  void close(std::function<void()> done) override {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, done = std::move(done)]() mutable {
      // With nothing open there is no close frame to send, so done is called at once.
      if (!self->ws_ || !self->ws_->is_open()) return done();
      // A close frame without code or reason; only the sending matters here.
      websocket::close_reason reason;
      auto& impl_ws = *self->ws_;
      // done runs whether the close succeeds or fails. If the peer never answers, the timer below
      // closes the socket, and the pending operation then ends with an error.
      impl_ws.async_close(reason, [self, done = std::move(done)](error_code) { done(); });
      // Do not wait for the peer's answer longer than a moment.
      auto timer = std::make_shared<asio::steady_timer>(self->strand_, std::chrono::milliseconds(500));
      // The handler holds the timer because destroying it would cancel the wait. It is not
      // cancelled after a clean close either: the teardown functions leave the socket open, so
      // this call is what closes it.
      timer->async_wait([self, timer](error_code) { self->drop_now(); });
    });
  }

  void drop() override {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] { self->drop_now(); });
  }

 private:
  // Must run on the strand. The flag is for run_connect, which may be waiting between two steps
  // and checks it when it resumes; closing the socket and cancelling the lookup end waits that are
  // under way.
  void drop_now() {
    dropped_ = true;
    if (tcp_) tcp_->close();
    resolver_.cancel();
  }

  asio::awaitable<net::TarselResult<void>> run_connect(WsTarget target);
  asio::awaitable<net::TarselResult<AnyStream>> tcp_connect(const std::string& host, std::uint16_t port);
  asio::awaitable<net::TarselResult<AnyStream>> tls_over(AnyStream lower, const std::string& host);
  asio::awaitable<net::TarselResult<void>> http_connect(AnyStream& s, const Endpoint& dest, const Endpoint& proxy);
  asio::awaitable<net::TarselResult<void>> socks4(AnyStream& s, const Endpoint& dest, const Endpoint& proxy, bool remote_dns);
  asio::awaitable<net::TarselResult<void>> socks5(AnyStream& s, const Endpoint& dest, const Endpoint& proxy, bool remote_dns);
  asio::awaitable<std::optional<std::string>> resolve_proxy(std::string url);

  // Declared before resolver_, whose initializer uses it.
  asio::strand<asio::io_context::executor_type> strand_;
  net::ClientSettings settings_;
  std::size_t max_message_;
  tcp::resolver resolver_{strand_};
  // The bottom layer, also reachable through the streams above. It is kept here so that drop_now
  // can close the socket under any stack of TLS and WebSocket; behind a proxy it is the connection
  // to the proxy.
  std::shared_ptr<TcpLayer> tcp_;
  // One context for each TLS layer, so two when a secure server is reached through an https proxy.
  // Declared before ws_, so the stream is destroyed first.
  std::vector<std::unique_ptr<ssl::context>> contexts_;
  // Set once the tunnel and TLS are ready, just before the WebSocket handshake.
  std::unique_ptr<websocket::stream<AnyStream>> ws_;
  beast::flat_buffer buffer_;
  std::function<void()> control_;
  bool dropped_ = false;
};

// Asks which proxy the URL needs; none means a direct connection.
asio::awaitable<std::optional<std::string>> Connection::resolve_proxy(std::string url) {
  // Only the auto-config answer may wait (up to its time limit): without one
  // the answer is known at once; with one it is asked on Asio's shared
  // system pool and resumes on the strand. (Named locals: GCC 12 mishandles
  // temporaries with captures inside a co_await expression.)
  if (!settings_.pac || settings_.proxy) co_return proxy_for_url(settings_, url);
  // The pool thread works on its own copies and so never touches the connection's fields outside
  // the strand.
  auto settings = std::make_shared<net::ClientSettings>(settings_);
  auto shared_url = std::make_shared<std::string>(std::move(url));
  auto init = [settings, shared_url](auto handler) {
    // The coroutine's executor, here the strand; the answer has to be posted back to it.
    auto ex = asio::get_associated_executor(handler);
    // The handler can be called once and not copied, so both posted functions refer to it through
    // a shared pointer.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(asio::system_executor(), [settings, shared_url, h, ex] {
      auto answer = proxy_for_url(*settings, *shared_url);
      // This second post moves the work from the pool thread back to the strand before the
      // coroutine resumes.
      asio::post(ex, [h, answer]() mutable { (*h)(answer); });
    });
  };
  auto answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      std::move(init), asio::use_awaitable);
  co_return answer;
}

// Opens the TCP connection at the bottom, to the proxy if there is one and otherwise to the
// server.
asio::awaitable<net::TarselResult<AnyStream>> Connection::tcp_connect(const std::string& host, std::uint16_t port) {
  const std::string name = strip_brackets(host);
  const std::string service = std::to_string(port);
  auto [ec, results] = co_await resolver_.async_resolve(name, service, use_tuple);
  if (ec) co_return std::unexpected(transport("resolve " + host, ec));
  // drop may have run on the strand while this coroutine was suspended, so the flag is checked
  // after each wait.
  if (dropped_) co_return std::unexpected(net::TarselError::network("cancelled"));
  tcp::socket sock(strand_);
  // Tries the resolved addresses in turn until one accepts.
  auto [cec, ep] = co_await asio::async_connect(sock, results, use_tuple);
  if (cec) co_return std::unexpected(transport("connect " + host, cec));
  if (dropped_) co_return std::unexpected(net::TarselError::network("cancelled"));
  // From here on drop_now can close the socket; until now it was local to this coroutine, and a
  // drop showed only through the flag.
  tcp_ = std::make_shared<TcpLayer>(std::move(sock));
  co_return AnyStream(strand_, tcp_);
}

// Wraps a stream in TLS and checks the certificate against host. It serves both the hop to an
// https proxy and the server itself, each time with a new context.
asio::awaitable<net::TarselResult<AnyStream>> Connection::tls_over(AnyStream lower, const std::string& host) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  for (const auto& der : settings_.extra_roots_der) {
    // d2i_X509 advances the pointer it is given, so it gets a local one. An entry that does not
    // parse as a certificate is skipped.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      // The store takes its own reference, so ours must still be freed.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  // The ALPN wire form is a length byte followed by the name: 8, then the eight characters of
  // "http/1.1". The upgrade request sent later is HTTP/1.1, so a server must not settle on HTTP/2.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
  // Created after the context is set up, because a TLS object takes over the verify mode and
  // protocol list at its creation; later changes to the context would not reach it.
  auto layer = std::make_shared<TlsLayer>(std::move(lower), *ctx);
  contexts_.push_back(std::move(ctx));
  const std::string name = strip_brackets(host);
  auto& tls = layer->stream();
  // Parsing succeeds for an address literal and leaves this clear, in which case no server name is
  // sent.
  error_code addr_ec;
  asio::ip::make_address(name, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(tls.native_handle(), name.c_str());  // SNI only for names
  // verify_peer alone accepts any certificate with a valid chain; this callback also requires that
  // it was issued for name.
  tls.set_verify_callback(ssl::host_name_verification(name));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return std::unexpected(transport("tls " + host, hec));
  co_return AnyStream(strand_, layer);
}

// Asks an HTTP proxy for a tunnel to dest. On success the next byte on s belongs to the
// destination, so TLS or the WebSocket can start on it directly.
asio::awaitable<net::TarselResult<void>> Connection::http_connect(AnyStream& s, const Endpoint& dest,
                                                                  const Endpoint& proxy) {
  std::string req = "CONNECT " + dest.host_port() + " HTTP/1.1\r\nHost: " + dest.host_port() + "\r\n";
  if (!settings_.user_agent.empty()) req += "User-Agent: " + settings_.user_agent + "\r\n";
  // The credentials go with the first request; a refusal such as 407 ends the attempt instead of
  // being answered.
  if (!proxy.user.empty()) req += "Proxy-Authorization: Basic " + core::base64_encode(proxy.user + ":" + proxy.password) + "\r\n";
  req += "Proxy-Connection: Keep-Alive\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), use_tuple);
  if (wec) co_return std::unexpected(transport("proxy", wec));
  // Read the answer byte by byte so that nothing of the tunnel is consumed.
  std::string head;
  char c = 0;
  // Stops at the blank line that ends the header; the size limit keeps a proxy that never sends
  // one from growing the string without end.
  while (head.size() < 16384 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(&c, 1), use_tuple);
    if (rec) co_return std::unexpected(transport("proxy", rec));
    head.push_back(c);
  }
  // "HTTP/1.x 200 ..."
  const auto sp = head.find(' ');
  // In "HTTP/1.1 200 OK" the space is at index 8, so at least 12 characters are needed for the
  // three status digits at 9 to 11.
  if (sp == std::string::npos || head.compare(0, 5, "HTTP/") != 0 || head.size() < sp + 4) {
    co_return std::unexpected(net::TarselError::network("proxy: bad answer"));
  }
  const std::string status = head.substr(sp + 1, 3);
  // Any status starting with 2 opens the tunnel.
  if (status[0] != '2') co_return std::unexpected(net::TarselError::network("proxy: CONNECT answered " + status));
  co_return net::TarselResult<void>{};
}

// Sends one request: version 4, command 1 (connect), port, four address bytes, the user name and a
// zero byte. With remote_dns the host name and another zero byte follow, which is the 4a form.
asio::awaitable<net::TarselResult<void>> Connection::socks4(AnyStream& s, const Endpoint& dest, const Endpoint& proxy,
                                                            bool remote_dns) {
  std::string req;
  req.push_back(4);
  req.push_back(1);
  // The port goes high byte first: 443 is 0x01BB, sent as 0x01 and 0xBB.
  req.push_back(static_cast<char>(dest.port >> 8));
  req.push_back(static_cast<char>(dest.port & 0xff));
  std::string name_tail;
  if (remote_dns) {
    req.append({0, 0, 0, 1});
    name_tail = strip_brackets(dest.host);
    name_tail.push_back('\0');
  } else {
    const std::string name = strip_brackets(dest.host);
    const std::string service;
    // Restricted to IPv4, since the request has room for just four address bytes.
    auto [ec, results] = co_await resolver_.async_resolve(tcp::v4(), name, service, use_tuple);
    if (ec || results.empty()) co_return std::unexpected(transport("resolve " + dest.host, ec));
    const auto bytes = results.begin()->endpoint().address().to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The order is fixed by the protocol: the name, if any, comes after the zero byte that ends the
  // user name.
  req += proxy.user;
  req.push_back('\0');
  req += name_tail;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), use_tuple);
  if (wec) co_return std::unexpected(transport("socks", wec));
  unsigned char rep[8];
  // The answer is eight bytes long and is read in full, so that none of it is left for the next
  // layer. 0x5A in the second byte means granted.
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(rep), use_tuple);
  if (rec) co_return std::unexpected(transport("socks", rec));
  if (rep[1] != 0x5A) co_return std::unexpected(net::TarselError::network("socks: connection refused"));
  co_return net::TarselResult<void>{};
}

// Goes through the SOCKS 5 exchange in order: method choice, login if the proxy picks it, connect
// request, answer. Each reply is read completely before the next message is sent.
asio::awaitable<net::TarselResult<void>> Connection::socks5(AnyStream& s, const Endpoint& dest, const Endpoint& proxy,
                                                            bool remote_dns) {
  const bool creds = !proxy.user.empty();
  // The literals contain zero bytes, so their lengths are given; otherwise the string would end at
  // the first zero. With credentials two methods are offered, 0 for no login and 2 for user name
  // and password; without them only 0.
  std::string hello = creds ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(hello), use_tuple);
  if (wec) co_return std::unexpected(transport("socks", wec));
  unsigned char method[2];
  auto [mec, mn] = co_await asio::async_read(s, asio::buffer(method), use_tuple);
  if (mec) co_return std::unexpected(transport("socks", mec));
  // Method 2 is accepted only if it was offered, so a proxy cannot demand a login when there are
  // no credentials.
  if (method[0] != 5 || (method[1] != 0 && !(creds && method[1] == 2))) {
    co_return std::unexpected(net::TarselError::network("socks: no acceptable authentication"));
  }
  if (method[1] == 2) {
    // Each length is sent in a single byte, so 255 is the most it can express.
    if (proxy.user.size() > 255 || proxy.password.size() > 255) {
      co_return std::unexpected(net::TarselError::network("socks: credentials too long"));
    }
    std::string auth;
    // The login message has a version number of its own, 1, unlike the 5 used elsewhere.
    auth.push_back(1);
    auth.push_back(static_cast<char>(proxy.user.size()));
    auth += proxy.user;
    auth.push_back(static_cast<char>(proxy.password.size()));
    auth += proxy.password;
    auto [aec, an] = co_await asio::async_write(s, asio::buffer(auth), use_tuple);
    if (aec) co_return std::unexpected(transport("socks", aec));
    unsigned char ar[2];
    auto [arec, arn] = co_await asio::async_read(s, asio::buffer(ar), use_tuple);
    if (arec) co_return std::unexpected(transport("socks", arec));
    if (ar[1] != 0) co_return std::unexpected(net::TarselError::network("socks: authentication failed"));
  }
  std::string req("\x05\x01\x00", 3);
  const std::string host = strip_brackets(dest.host);
  error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  // A literal address is sent as such whatever remote_dns says, since there is no name to look up.
  // The type byte is 1 for IPv4, 3 for a name and 4 for IPv6.
  if (!aec) {
    if (addr.is_v4()) {
      req.push_back(1);
      const auto b = addr.to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      req.push_back(4);
      const auto b = addr.to_v6().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else if (remote_dns) {
    // The name's length also has to fit in one byte.
    if (host.size() > 255) co_return std::unexpected(net::TarselError::network("socks: host name too long"));
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  } else {
    const std::string service;
    auto [rec, results] = co_await resolver_.async_resolve(host, service, use_tuple);
    if (rec || results.empty()) co_return std::unexpected(transport("resolve " + host, rec));
    // The first resolved address is used, whichever family it belongs to; the proxy gets no second
    // one to try.
    const auto a = results.begin()->endpoint().address();
    if (a.is_v4()) {
      req.push_back(1);
      const auto b = a.to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      req.push_back(4);
      const auto b = a.to_v6().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  req.push_back(static_cast<char>(dest.port >> 8));
  req.push_back(static_cast<char>(dest.port & 0xff));
  auto [cec, cn] = co_await asio::async_write(s, asio::buffer(req), use_tuple);
  if (cec) co_return std::unexpected(transport("socks", cec));
  // The fixed start of the answer: version, result code, a reserved byte and the type of the
  // address that follows.
  unsigned char rep[4];
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(rep), use_tuple);
  if (rec) co_return std::unexpected(transport("socks", rec));
  if (rep[0] != 5 || rep[1] != 0) {
    co_return std::unexpected(net::TarselError::network("socks: connect failed (" + std::to_string(rep[1]) + ")"));
  }
  // Bytes left in the answer: an address and a two-byte port. That is 6 for IPv4, 18 for IPv6, and
  // for a name its length byte plus 2, so 13 for an 11-character name.
  std::size_t rest = 0;
  if (rep[3] == 1) rest = 4 + 2;
  else if (rep[3] == 4) rest = 16 + 2;
  else if (rep[3] == 3) {
    unsigned char len = 0;
    auto [lec, ln] = co_await asio::async_read(s, asio::buffer(&len, 1), use_tuple);
    if (lec) co_return std::unexpected(transport("socks", lec));
    rest = std::size_t{len} + 2;
  } else {
    co_return std::unexpected(net::TarselError::network("socks: bad answer"));
  }
  // The bound address is not used but must be taken off the stream; otherwise TLS or the WebSocket
  // would read it as its own first bytes.
  std::string skip(rest, '\0');
  auto [sec, sn] = co_await asio::async_read(s, asio::buffer(skip), use_tuple);
  if (sec) co_return std::unexpected(transport("socks", sec));
  co_return net::TarselResult<void>{};
}

// Prefers the port written in the URL, then the nonzero default known for its scheme, then the
// fallback. A URL without a host gives none.
std::optional<Endpoint> endpoint_of(const core::Url& u, std::uint16_t fallback_port) {
  if (!u.host || u.host->empty()) return std::nullopt;
  Endpoint e;
  e.host = *u.host;
  e.port = u.port ? *u.port : (u.effective_port() ? u.effective_port() : fallback_port);
  // Decoded here because the proxy handshakes send the plain values or encode them in their own
  // way.
  e.user = pct_decode(u.username);
  e.password = pct_decode(u.password);
  return e;
}

// Builds the connection from the bottom up: proxy choice, TCP, proxy tunnel, TLS to the server,
// then the WebSocket handshake. Each stage takes over the stream of the one before, and the first
// failure ends the attempt with its error.
asio::awaitable<net::TarselResult<void>> Connection::run_connect(WsTarget target) {
  auto url = core::parse_url(target.url);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "ws" && url->scheme != "wss")) {
    co_return std::unexpected(net::TarselError::network("bad server address"));
  }
  const bool secure = url->scheme == "https" || url->scheme == "wss";
  auto dest = endpoint_of(*url, secure ? 443 : 80);
  if (!dest) co_return std::unexpected(net::TarselError::network("bad server address"));

  const auto proxy_text = co_await resolve_proxy(target.url);
  std::optional<AnyStream> stream;
  if (proxy_text) {
    auto purl = core::parse_url(*proxy_text);
    if (!purl) co_return std::unexpected(net::TarselError::network("bad proxy address"));
    const std::string& kind = purl->scheme;
    // The SOCKS default; the two HTTP kinds replace it below.
    std::uint16_t def = 1080;
    if (kind == "http") def = 80;
    if (kind == "https") def = 443;
    auto proxy = endpoint_of(*purl, def);
    if (!proxy) co_return std::unexpected(net::TarselError::network("bad proxy address"));
    auto s = co_await tcp_connect(proxy->host, proxy->port);
    if (!s) co_return std::unexpected(s.error());
    net::TarselResult<void> r;
    if (kind == "http") {
      r = co_await http_connect(*s, *dest, *proxy);
    } else if (kind == "https") {
      auto t = co_await tls_over(std::move(*s), proxy->host);
      if (!t) co_return std::unexpected(t.error());
      // The CONNECT request, with any credentials in it, now travels inside TLS to the proxy.
      s = std::move(t);
      r = co_await http_connect(*s, *dest, *proxy);
    } else if (kind == "socks4" || kind == "socks4a") {
      // The "a" here and the "h" in "socks5h" leave the name lookup to the proxy; the other forms
      // resolve the name on this machine.
      r = co_await socks4(*s, *dest, *proxy, kind == "socks4a");
    } else if (kind == "socks5" || kind == "socks5h") {
      r = co_await socks5(*s, *dest, *proxy, kind == "socks5h");
    } else {
      co_return std::unexpected(net::TarselError::network("unsupported proxy scheme " + kind));
    }
    if (!r) co_return std::unexpected(r.error());
    stream.emplace(std::move(*s));
  } else {
    auto s = co_await tcp_connect(dest->host, dest->port);
    if (!s) co_return std::unexpected(s.error());
    stream.emplace(std::move(*s));
  }
  // Checked against the server's name even through a proxy, so the proxy carries only encrypted
  // data. With an https proxy this is TLS inside TLS.
  if (secure) {
    auto t = co_await tls_over(std::move(*stream), dest->host);
    if (!t) co_return std::unexpected(t.error());
    stream.emplace(std::move(*t));
  }
  // The last chance to notice a drop made during the proxy and TLS steps before the WebSocket is
  // set up.
  if (dropped_) co_return std::unexpected(net::TarselError::network("cancelled"));

  ws_ = std::make_unique<websocket::stream<AnyStream>>(std::move(*stream));
  auto& ws = *ws_;
  // A longer message makes the read fail instead of filling memory.
  ws.read_message_max(max_message_);
  ws.auto_fragment(false);
  const std::string host_header =
      url->port ? dest->host + ":" + std::to_string(*url->port) : dest->host;
  ws.set_option(websocket::stream_base::decorator(
      [token = target.token, origin = target.origin, ua = settings_.user_agent, host_header](
          websocket::request_type& req) {
        // Copied out before the loop erases the field it lives in. Beast checks the server's
        // accept value against this key, so the same one has to go back in.
        const std::string key(req[http::field::sec_websocket_key]);
        // Clears the fields Beast filled in, so the request carries exactly those inserted below,
        // in this order.
        for (auto it = req.begin(); it != req.end();) it = req.erase(it);
        req.insert(http::field::host, host_header);
        req.insert(http::field::authorization, "Bearer " + token);
        req.insert(http::field::connection, "Upgrade");
        req.insert(http::field::upgrade, "websocket");
        req.insert(http::field::sec_websocket_version, "13");
        req.insert(http::field::sec_websocket_key, key);
        req.insert(http::field::origin, origin);
        req.insert("X-Client", "desktop");
        if (!ua.empty()) req.insert(http::field::user_agent, ua);
      }));
  // The connection owns ws_, which owns this callback; a shared pointer here would form a cycle
  // and the connection would never be freed.
  std::weak_ptr<Connection> weak = shared_from_this();
  ws.control_callback([weak](websocket::frame_type, beast::string_view) {
    // control_ is looked up at each frame, so a function set after connecting takes effect as
    // well.
    if (auto self = weak.lock(); self && self->control_) self->control_();
  });
  websocket::response_type res;
  const std::string path = url->path.empty() ? std::string("/") : url->path;
  auto [hec] = co_await ws.async_handshake(res, host_header, path, use_tuple);
  if (hec) {
    // A refusal such as 401 is reported by its status, before the error code is considered.
    const unsigned status = res.result_int();
    if (status != 0 && status != 101) co_return std::unexpected(net::tarsel_error_from_status(static_cast<std::uint16_t>(status), ""));
    // The server answered, but its accept value is missing or does not match the key, so this is
    // an invalid answer and not a network failure.
    if (hec == websocket::error::bad_sec_accept || hec == websocket::error::no_sec_accept) {
      co_return std::unexpected(net::TarselError::invalid("websocket accept"));
    }
    // The server agreed to switch protocols, yet Beast rejected the rest of its answer.
    if (status == 101) co_return std::unexpected(net::TarselError::invalid(hec.message()));
    co_return std::unexpected(transport("websocket", hec));
  }
  co_return net::TarselResult<void>{};
}

}  // namespace

// Connection relies on shared_from_this, so it has to be created as a shared pointer.
std::shared_ptr<WsConnection> WsConnection::create(asio::io_context& io, net::ClientSettings settings,
                                                   std::size_t max_message) {
  return std::make_shared<Connection>(io, std::move(settings), max_message);
}

bool no_proxy_matches(std::string_view list, std::string_view host) { return net::no_proxy_matches(list, host); }

// The REST client's own rule, so the connection goes where its requests go.
std::optional<std::string> proxy_for_url(const net::ClientSettings& settings, std::string_view url) {
  // Takes the rules from the settings, picks the route for this URL and returns that route's proxy
  // address; run_connect connects directly when there is none.
  return net::proxy_url_of(net::resolve_proxy_route(net::proxy_rules(settings), url));
}

}  // namespace zelvane::live
