// The connection coroutine over TLS, with its handshake.

// GCC 12 at -O1 and above takes the awaitable frame's sized delete for a mismatch with
// its allocation in large coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "fake_tarsel/server_impl.hpp"

namespace zelvane::fake {

asio::awaitable<void> Server::Impl::serve_tls(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await serve(std::move(stream));
}

template asio::awaitable<void> Server::Impl::serve(beast::ssl_stream<beast::tcp_stream>);

}  // namespace zelvane::fake
