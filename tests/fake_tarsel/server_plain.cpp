// The connection coroutine over plain TCP.

#include "fake_tarsel/server_impl.hpp"

namespace zelvane::fake {

template asio::awaitable<void> Server::Impl::serve(beast::tcp_stream);

}  // namespace zelvane::fake
