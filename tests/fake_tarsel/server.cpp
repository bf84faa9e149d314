// The socket side of the fake server: one io_context thread, one coroutine
// per connection, keep-alive until the client or a fault ends it.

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

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelvane::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool method_matches(std::string_view pattern, std::string_view method) {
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
  bool drop_mid_body = false;
};

std::string reason_of(int status) {
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return reason.empty() ? std::string("Status") : std::string(reason);
}

}  // namespace

struct Server::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable journal_grew;
  std::vector<RouteEntry> routes;
  std::vector<FaultEntry> faults;
  std::vector<Request> journal;
  std::uint64_t next_sequence = 1;
  std::uint64_t next_connection = 1;  // io thread only

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  Plan plan_for(Request& request);
};

Plan Server::Impl::plan_for(Request& request) {
  std::shared_ptr<const Handler> handler;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu);
    request.sequence = next_sequence++;
    journal.push_back(request);
    journal_grew.notify_all();
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      std::map<std::string, std::string> params;
      if (method_matches(it->method, request.method) && path_matches(it->pattern, request.path, &params)) {
        handler = it->handler;
        request.params = std::move(params);
        break;
      }
    }
    // Every matching fault counts the call; the newest one whose window
    // holds its count applies.
    for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
      if (!method_matches(it->method, request.method) || !path_matches(it->pattern, request.path)) continue;
      const auto n = ++it->seen;
      const auto& f = it->fault;
      const bool active = n >= f.from_call && (f.times == 0 || n < f.from_call + f.times);
      if (active && !fault) fault = f;
    }
  }

  Plan plan;
  if (fault && fault->status) {
    plan.response = Response::text(*fault->status, fault->body);
  } else if (handler) {
    try {
      plan.response = (*handler)(request);
    } catch (const std::exception& e) {
      plan.response = Response::text(500, std::string("handler failed: ") + e.what());
    }
  } else {
    plan.response = Response::text(404, "not found");
  }
  if (fault) {
    plan.delay = fault->delay;
    plan.drop_mid_body = fault->drop_mid_body;
    if (plan.drop_mid_body) {
      if (!fault->body.empty()) plan.response.body = fault->body;
      if (plan.response.body.empty()) plan.response.body.assign(1024, 'x');
    }
  }
  return plan;
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr) {});
  }
}

asio::awaitable<void> Server::Impl::serve(tcp::socket socket) {
  const auto connection = next_connection++;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(512ull * 1024 * 1024);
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
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : msg) request.headers.emplace_back(field.name_string(), field.value());
    request.body = msg.body();
    request.connection = connection;

    Plan plan = plan_for(request);
    if (plan.delay.count() > 0) {
      asio::steady_timer timer(io, plan.delay);
      auto [tec] = co_await timer.async_wait(use_tuple);
      if (tec) break;
    }

    if (plan.drop_mid_body) {
      const auto& body = plan.response.body;
      std::string head = "HTTP/1.1 " + std::to_string(plan.response.status) + " " +
                         reason_of(plan.response.status) + "\r\n";
      for (const auto& [k, v] : plan.response.headers)
        if (!beast::iequals(k, "Content-Length") && !beast::iequals(k, "Connection")) head += k + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      head.append(body, 0, body.size() / 2);
      co_await asio::async_write(stream.socket(), asio::buffer(head), use_tuple);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return;
    }

    http::response<http::string_body> res{http::int_to_status(static_cast<unsigned>(plan.response.status)),
                                          msg.version()};
    res.result(static_cast<unsigned>(plan.response.status));
    res.keep_alive(msg.keep_alive());
    for (const auto& [k, v] : plan.response.headers) res.insert(k, v);
    res.body() = std::move(plan.response.body);
    res.prepare_payload();
    const bool keep_alive = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  auto& a = impl_->acceptor;
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  impl_->port = a.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Server::~Server() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  // Connections still open end with the io_context, which destroys their
  // coroutines; none of them touches the routes or the journal on the way.
}

std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::uint16_t Server::port() const { return impl_->port; }

void Server::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(
      {std::move(method), std::move(pattern), std::make_shared<const Handler>(std::move(handler))});
}

void Server::fault(std::string method, std::string pattern, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(method), std::move(pattern), std::move(fault), 0});
}

void Server::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<Request> Server::journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

std::vector<Request> Server::requests(std::string_view method, std::string_view pattern) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->journal)
    if (method_matches(method, r.method) && path_matches(pattern, r.path)) out.push_back(r);
  return out;
}

void Server::clear_journal() {
  std::lock_guard lock(impl_->mu);
  impl_->journal.clear();
}

std::optional<Request> Server::wait_for_request(std::string_view method, std::string_view pattern,
                                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  std::optional<Request> found;
  impl_->journal_grew.wait_for(lock, limit, [&] {
    for (const auto& r : impl_->journal) {
      if (method_matches(method, r.method) && path_matches(pattern, r.path)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Server::wait_for_count(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->journal_grew.wait_for(lock, limit, [&] { return impl_->journal.size() >= n; });
}

}  // namespace zelvane::fake
