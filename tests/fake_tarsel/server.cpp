// The socket side of the fake server: one io_context thread, one coroutine
// per connection, keep-alive until the client or a fault ends it.

#include "fake_tarsel/server_impl.hpp"

namespace zelvane::fake {

// Journals the request, picks its route and fault under the lock, then builds the answer without
// it. It also fills in the caller's sequence and params.
Plan Server::Impl::plan_for(Request& request) {
  std::shared_ptr<const Handler> handler;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu);
    request.sequence = next_sequence++;
    // The copy is taken before routing, so journal entries carry the sequence but no params.
    // Waiting tests may wake before the answer exists.
    journal.push_back(request);
    journal_grew.notify_all();
    // Walking backwards makes the newest matching route win.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      std::map<std::string, std::string> params;
      if (method_matches(it->method, request.method) && path_matches(it->pattern, request.path, &params)) {
        // The shared pointer keeps the handler alive after the lock is released, even if route()
        // reallocates the vector meanwhile.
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
      // With from_call 2 and times 3, calls 2, 3 and 4 are hit (n < 5); with times 0 every call
      // from the second on is.
      const bool active = n >= f.from_call && (f.times == 0 || n < f.from_call + f.times);
      // No break here, since older faults must still count this call.
      if (active && !fault) fault = f;
    }
  }

  Plan plan;
  // A fault status replaces the handler, which is then not run at all.
  if (fault && fault->status) {
    plan.response = Response::text(*fault->status, fault->body);
  } else if (handler) {
    try {
      // Called without mu, so a handler may itself use route(), fault() or the journal accessors,
      // which take that lock.
      plan.response = (*handler)(request);
    } catch (const std::exception& e) {
      plan.response = Response::text(500, std::string("handler failed: ") + e.what());
    }
  } else {
    plan.response = Response::text(404, "not found");
  }
  if (fault) {
    plan.delay = fault->delay;
    plan.held_until = fault->held_until;
    plan.drop_mid_body = fault->drop_mid_body;
    plan.stream_bytes = fault->stream_bytes;
    plan.declare_length = fault->declare_length;
    plan.after_upgrade = fault->after_upgrade;
    plan.trickle = fault->trickle;
    plan.trickle_head = fault->trickle_head;
    // Half of the body is to be sent, so an empty one gets 1024 filler bytes, of which 512 go out.
    if (plan.drop_mid_body) {
      if (!fault->body.empty()) plan.response.body = fault->body;
      if (plan.response.body.empty()) plan.response.body.assign(1024, 'x');
    }
  }
  return plan;
}

// Starts one coroutine per connection and goes straight back to accepting, so a slow or held
// answer does not keep other clients waiting.
asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    // A cancelled accept or a closed acceptor ends the loop; other errors skip just that one
    // connection.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    if (tls) {
      // The completion handler drops the exception, so one that escapes a connection ends that
      // connection and not the io thread.
      asio::co_spawn(io, serve_tls(std::move(socket)), [](std::exception_ptr) {});
    } else {
      asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), [](std::exception_ptr) {});
    }
  }
}

// Loads the certificate, then binds and listens, and starts the thread last, so a failure throws
// with no thread running.
Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  auto& a = impl_->acceptor;
  beast::error_code ec;
  // With just one of the two files named, the server speaks plain http.
  if (!options.tls_cert.empty() && !options.tls_key.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options.tls_cert, ec);
    if (!ec) impl_->tls->use_private_key_file(options.tls_key, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load the test certificate: " + ec.message());
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  a.open(endpoint.protocol(), ec);
  // Must come before bind to have an effect: it lets a fixed port be bound again soon after an
  // earlier server used it.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  // Asked back from the socket, since with options.port 0 the system picks the number.
  impl_->port = a.local_endpoint().port();
  // Queued before the thread starts; run() would return at once if it found no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The join must come before the close: once the thread has ended, nothing else uses the acceptor.
Server::~Server() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  // Connections still open end with the io_context, which destroys their
  // coroutines; none of them touches the routes or the journal on the way.
}

std::string Server::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// The copy shares ownership, so a peer stays valid for the caller after its connection has ended.
std::vector<std::shared_ptr<WsPeer>> Server::ws_peers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peers;
}

// n counts from 1, as the result is peers[n - 1]. If enough connections exist already, it returns
// without waiting.
std::shared_ptr<WsPeer> Server::wait_for_ws(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->peers_grew.wait_for(lock, limit, [&] { return impl_->peers.size() >= n; })) return nullptr;
  return impl_->peers[n - 1];
}

// Works on the copy from ws_peers(), so mu is not held while sending.
void Server::ws_broadcast(const std::string& text) {
  for (const auto& p : ws_peers())
    if (p->is_open()) p->send_text(text);
}

std::uint16_t Server::port() const { return impl_->port; }

// Returns the whole list, which may hold more than n entries.
std::optional<std::vector<std::uint64_t>> Server::wait_for_streams(std::size_t n,
                                                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->streams_grew.wait_for(lock, limit, [&] { return impl_->streamed.size() >= n; })) return std::nullopt;
  return impl_->streamed;
}

void Server::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(
      {std::move(method), std::move(pattern), std::make_shared<const Handler>(std::move(handler))});
}

// The count starts at 0, so requests from before this call do not use up the fault's window.
void Server::fault(std::string method, std::string pattern, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(method), std::move(pattern), std::move(fault), 0});
}

// Requests already planned keep the fault settings copied into their Plan.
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

// Sequence numbers carry on after this, while wait_for_count counts from the emptied journal.
void Server::clear_journal() {
  std::lock_guard lock(impl_->mu);
  impl_->journal.clear();
}

// The predicate runs before the first wait, so a request that is already in the journal is found
// at once. Each wake-up scans from the start and copies the entry while the lock is held.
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
