/*
 * Carries a client connection from its first request to its end. For each request, serve reads the
 * message, has plan_for journal it and choose a Plan, and acts that plan out as a trickled,
 * upgraded, streamed, cut-off or ordinary answer. An accepted upgrade hands the stream to a
 * WsPeerImpl, which queues what tests send. All socket work runs on the one io thread; mu guards
 * the state that tests share with it, and the condition variables wake tests that wait for that
 * state to grow.
 */
#pragma once
// The socket side of the fake server, shared by its units. The connection
// coroutine is compiled once per stream type, each in a unit of its own
// (server_plain.cpp, server_tls.cpp), so that no one unit carries both.

#include "fake_tarsel/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelvane::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Makes a co_await return its error code in a tuple instead of throwing, so each step can decide
// whether to end the connection.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Case-sensitive; "*" is special only on the pattern's side.
inline bool method_matches(std::string_view pattern, std::string_view method) {
  return pattern == "*" || pattern == method;
}

struct RouteEntry {
  std::string method;
  std::string pattern;
  std::shared_ptr<const Handler> handler;
};

struct FaultEntry {
  std::string method;
  std::string pattern;
  Fault fault;
  std::size_t seen = 0;  // matching calls since it was set
};

// What the connection does with one request.
struct Plan {
  Response response;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<std::atomic<bool>> held_until;
  bool drop_mid_body = false;
  std::optional<std::uint64_t> stream_bytes;
  bool declare_length = true;
  std::optional<std::chrono::milliseconds> trickle;
  bool trickle_head = true;
  Fault::AfterUpgrade after_upgrade = Fault::AfterUpgrade::Stay;
};

// Reason phrase for the heads written by hand, such as "Not Found" for 404; the word "Status"
// stands in for an empty one.
inline std::string reason_of(int status) {
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return reason.empty() ? std::string("Status") : std::string(reason);
}

// Writes are queued so that only one is in flight, as Beast requires.
template <class Stream>
class WsPeerImpl final : public WsPeer, public std::enable_shared_from_this<WsPeerImpl<Stream>> {
 public:
  // Takes the stream over from serve. The peer must be owned by a shared_ptr, since its posted
  // work calls shared_from_this().
  WsPeerImpl(asio::io_context& io, Stream stream, Request request)
      : io_(io), ws_(std::move(stream)), request_(std::move(request)) {}

  websocket::stream<Stream>& ws() { return ws_; }

  void send_text(std::string text) override { enqueue({Op::Text, std::move(text)}); }
  void send_binary(std::string data) override { enqueue({Op::Binary, std::move(data)}); }
  void send_ping() override { enqueue({Op::Ping, {}}); }
  void close() override { enqueue({Op::Close, {}}); }
  // Skips the queue: messages still waiting are thrown away when write_next sees open_ false.
  // Posting keeps the socket on the io thread, and closing it makes a pending read fail, which
  // ends read_loop.
  void drop() override {
    auto self = this->shared_from_this();
    asio::post(io_, [self] {
      self->open_ = false;
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
  }
  bool is_open() const override { return open_.load(); }
  bool client_closed() const override { return client_closed_.load(); }
  const Request& request() const override { return request_; }

  // Keeps a read pending because Beast answers pings and close frames only while reading. The
  // messages themselves are discarded.
  asio::awaitable<void> read_loop() {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Set before open_ turns false below, so a test that sees the loop end the connection can
        // already read the right value here.
        if (ec == websocket::error::closed) client_closed_ = true;
        break;
      }
      // Without this, the buffer would grow with every message.
      buf.consume(buf.size());
    }
    open_ = false;
  }

 private:
  enum class Op { Text, Binary, Ping, Close };
  struct Item {
    Op op;
    std::string data;
  };
  // Callable from any thread: posting to the io thread means queue_ and writing_ need no lock, and
  // self keeps the peer alive until then.
  void enqueue(Item item) {
    auto self = this->shared_from_this();
    asio::post(io_, [self, item = std::move(item)]() mutable {
      self->queue_.push_back(std::move(item));
      // When a write is in flight, its completion picks this item up instead.
      if (!self->writing_) self->write_next();
    });
  }
  void write_next() {
    // Resetting writing_ lets a later enqueue start again; items left over on an ended connection
    // are dropped.
    if (queue_.empty() || !open_) {
      writing_ = false;
      queue_.clear();
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    // asio::buffer does not copy, so the item lives in a shared_ptr that the completion handler
    // holds until the write is done.
    auto item = std::make_shared<Item>(std::move(queue_.front()));
    queue_.pop_front();
    // Goes on after an error too; the chain stops when the queue is empty or open_ is false. The
    // defaulted size lets ping and close, which report only an error code, use the same handler.
    auto next = [self, item](beast::error_code, std::size_t = 0) { self->write_next(); };
    switch (item->op) {
      case Op::Text:
        // Text or binary is a lasting setting of the stream, so it is set anew for each message.
        ws_.text(true);
        ws_.async_write(asio::buffer(item->data), next);
        break;
      case Op::Binary:
        ws_.binary(true);
        ws_.async_write(asio::buffer(item->data), next);
        break;
      case Op::Ping:
        ws_.async_ping({}, [next](beast::error_code ec) { next(ec); });
        break;
      case Op::Close:
        ws_.async_close(websocket::close_code::normal, [next](beast::error_code ec) { next(ec); });
        break;
    }
  }

  asio::io_context& io_;
  websocket::stream<Stream> ws_;
  Request request_;
  // Atomic because tests read these flags from their own threads while the io thread writes them.
  std::atomic<bool> open_{true};
  std::atomic<bool> client_closed_{false};
  // Used on the io thread only, like writing_, which is true while an operation is in flight.
  std::deque<Item> queue_;
  bool writing_ = false;
};


struct Server::Impl {
  // Declared first and so destroyed last, after the acceptor and the peers, whose sockets depend
  // on it. The 1 tells Asio that a single thread runs it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // Guards routes, faults, journal and next_sequence as well as the members marked below.
  mutable std::mutex mu;
  mutable std::condition_variable journal_grew;
  std::vector<RouteEntry> routes;
  std::vector<FaultEntry> faults;
  std::vector<Request> journal;
  std::uint64_t next_sequence = 1;
  std::uint64_t next_connection = 1;  // io thread only
  // Null for plain http; accept_loop and base_url() choose by it.
  std::unique_ptr<ssl::context> tls;
  std::vector<std::shared_ptr<WsPeer>> peers;  // under mu
  mutable std::condition_variable peers_grew;
  std::vector<std::uint64_t> streamed;  // under mu
  mutable std::condition_variable streams_grew;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_tls(tcp::socket socket);
  template <class Stream>
  asio::awaitable<void> serve(Stream stream);
  Plan plan_for(Request& request);
};

// Handles one request per pass, so pipelined requests are answered in order. The answer kinds are
// tried in a fixed order: trickle, upgrade, then after any delay and hold stream, cut-off body and
// ordinary answer. Only the ordinary one can lead to another pass.
template <class Stream>
asio::awaitable<void> Server::Impl::serve(Stream stream) {
  const auto connection = next_connection++;
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next pass must find here.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message only, so each pass needs a new one.
    http::request_parser<http::string_body> parser;
    // Raises Beast's much smaller default to 512 MiB, so that large uploads get through.
    parser.body_limit(512ull * 1024 * 1024);
    // The header is read alone first, because a client that sent Expect may hold its body back
    // until it is answered.
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) break;
    // Clients that wait for an interim answer before sending a body get it.
    if (const auto expect = parser.get()[http::field::expect]; beast::iequals(expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(stream, cont, use_tuple);
      if (wec) break;
    }
    std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) break;
    const auto& msg = parser.get();

    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    const auto q = request.target.find('?');
    // Without a "?", q is npos and the path is the whole target. "/docs/7?x=1" gives "/docs/7" and
    // "x=1".
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : msg) request.headers.emplace_back(field.name_string(), field.value());
    // Copied, not moved, since msg is used again below for the upgrade and the answer.
    request.body = msg.body();
    request.connection = connection;

    Plan plan = plan_for(request);
    // The head is put together by hand because each byte must be written on its own. A handler's
    // Content-Length and Connection are left out, as this branch writes its own.
    if (plan.trickle) {
      std::string head = "HTTP/1.1 " + std::to_string(plan.response.status) + " " +
                         reason_of(plan.response.status) + "\r\n";
      for (const auto& [k, v] : plan.response.headers)
        if (!beast::iequals(k, "Content-Length") && !beast::iequals(k, "Connection")) head += k + ": " + v + "\r\n";
      const std::uint64_t body_size = plan.stream_bytes ? *plan.stream_bytes : plan.response.body.size();
      head += "Content-Length: " + std::to_string(body_size) + "\r\nConnection: close\r\n\r\n";
      const std::uint64_t total = head.size() + body_size;
      std::uint64_t first = 0;
      if (!plan.trickle_head) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
        if (wec) co_return;
        first = head.size();
      }
      asio::steady_timer timer(io);
      // A head of 100 bytes and a body of 10 give 110 steps, or about 5.5 s at 50 ms each. With
      // the head already sent, i starts at 100 and 10 steps remain.
      for (std::uint64_t i = first; i < total; ++i) {
        timer.expires_after(*plan.trickle);
        auto [tec] = co_await timer.async_wait(use_tuple);
        if (tec) co_return;
        // Stays "x" for the filler body of stream_bytes, which is never held in memory.
        char c = 'x';
        if (i < head.size()) c = head[i];
        else if (!plan.stream_bytes) c = plan.response.body[i - head.size()];
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(&c, 1), use_tuple);
        if (wec) co_return;
      }
      break;
    }
    // Needs both the handler's 101 and a real upgrade request; otherwise the 101 goes out as an
    // ordinary answer.
    if (plan.response.status == 101 && websocket::is_upgrade(msg) && !plan.drop_mid_body) {
      if (plan.delay.count() > 0) {
        asio::steady_timer timer(io, plan.delay);
        auto [tec] = co_await timer.async_wait(use_tuple);
        if (tec) co_return;
      }
      // The stream is moved away here, so every path below must co_return and not reach code that
      // still uses it.
      auto peer = std::make_shared<WsPeerImpl<Stream>>(io, std::move(stream), request);
      peer->ws().read_message_max(64ull * 1024 * 1024);
      auto [aec] = co_await peer->ws().async_accept(msg, use_tuple);
      if (aec) co_return;
      {
        // Listed only after the handshake, so wait_for_ws never returns a connection whose upgrade
        // failed.
        std::lock_guard lock(mu);
        peers.push_back(peer);
        peers_grew.notify_all();
      }
      if (plan.after_upgrade == Fault::AfterUpgrade::Silent) {
        // This timer never expires. It keeps the coroutine, and with it the open connection, in
        // place without any read.
        asio::steady_timer forever(io, asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_tuple);
        co_return;
      }
      if (plan.after_upgrade != Fault::AfterUpgrade::Stay) {
        auto& sock = beast::get_lowest_layer(peer->ws()).socket();
        beast::error_code ignored;
        // A zero linger makes the close send a reset instead of an end.
        if (plan.after_upgrade == Fault::AfterUpgrade::Reset) sock.set_option(asio::socket_base::linger(true, 0), ignored);
        else sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
      }
      // After Close or Reset the socket is already closed, so the first read fails and the loop
      // merely marks the peer as not open.
      co_await peer->read_loop();
      co_return;
    }
    if (plan.delay.count() > 0) {
      asio::steady_timer timer(io, plan.delay);
      auto [tec] = co_await timer.async_wait(use_tuple);
      if (tec) break;
    }
    bool stopped = false;
    // Polls, since setting the atomic flag wakes nobody; the answer follows the release by up to
    // about 20 ms. The hold starts only after the delay has run out.
    while (plan.held_until && !*plan.held_until && !stopped) {
      asio::steady_timer timer(io, std::chrono::milliseconds(20));
      auto [tec] = co_await timer.async_wait(use_tuple);
      stopped = bool(tec);
    }
    if (stopped) break;

    if (plan.stream_bytes) {
      std::string head = "HTTP/1.1 " + std::to_string(plan.response.status) + " " +
                         reason_of(plan.response.status) + "\r\n";
      for (const auto& [k, v] : plan.response.headers)
        if (!beast::iequals(k, "Content-Length") && !beast::iequals(k, "Connection")) head += k + ": " + v + "\r\n";
      // Without a length, the close of the connection is what marks the end of the body.
      if (plan.declare_length) head += "Content-Length: " + std::to_string(*plan.stream_bytes) + "\r\n";
      head += "Connection: close\r\n\r\n";
      auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
      std::uint64_t sent = 0;
      if (!hec) {
        // One 64 KiB piece is sent over and over, so memory use does not depend on the size of the
        // body.
        const std::string piece(64 * 1024, 'x');
        while (sent < *plan.stream_bytes) {
          // For 100000 bytes the first piece has 65536 and the second 34464.
          const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *plan.stream_bytes - sent));
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(piece.data(), len), use_tuple);
          // Added before the error check, so that bytes of a write that failed part-way still
          // count.
          sent += wn;
          if (wec) break;
        }
      }
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
      {
        std::lock_guard lock(mu);
        // Recorded after the socket is closed, and also when the client left early; a failed head
        // gives 0.
        streamed.push_back(sent);
      }
      streams_grew.notify_all();
      co_return;
    }

    if (plan.drop_mid_body) {
      const auto& body = plan.response.body;
      std::string head = "HTTP/1.1 " + std::to_string(plan.response.status) + " " +
                         reason_of(plan.response.status) + "\r\n";
      for (const auto& [k, v] : plan.response.headers)
        if (!beast::iequals(k, "Content-Length") && !beast::iequals(k, "Connection")) head += k + ": " + v + "\r\n";
      // Declares the full size but sends half, rounded down: of 5 bytes, 2 go out. The close then
      // leaves the client short of what was declared.
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      head.append(body, 0, body.size() / 2);
      co_await asio::async_write(stream, asio::buffer(head), use_tuple);
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
      co_return;
    }

    http::response<http::string_body> res{http::int_to_status(static_cast<unsigned>(plan.response.status)),
                                          msg.version()};
    // int_to_status turns a code Beast does not know into "unknown"; setting the number again
    // keeps the handler's own code.
    res.result(static_cast<unsigned>(plan.response.status));
    res.keep_alive(msg.keep_alive());
    // insert keeps repeated names, such as several Set-Cookie headers, where set would replace
    // them.
    for (const auto& [k, v] : plan.response.headers) res.insert(k, v);
    res.body() = std::move(plan.response.body);
    // Derives Content-Length from the body, so it must come after the body is in place.
    res.prepare_payload();
    // Read back after the handler's headers went in, so a "Connection: close" among them also ends
    // the connection.
    const bool keep_alive = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !keep_alive) break;
  }
  // Closes only the sending side, so the client reads the end of the stream after the last answer.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// These keep other units from instantiating serve themselves. Another stream type would need its
// own line here and one unit that instantiates it.
extern template asio::awaitable<void> Server::Impl::serve(beast::tcp_stream);
extern template asio::awaitable<void> Server::Impl::serve(beast::ssl_stream<beast::tcp_stream>);

}  // namespace zelvane::fake
