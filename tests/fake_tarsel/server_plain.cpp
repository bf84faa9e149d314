// The connection coroutine over plain TCP.

// GCC 12 at -O1 and above takes the awaitable frame's sized delete for a
// mismatch with its allocation in large coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "fake_tarsel/server_impl.hpp"

namespace zelvane::fake {

template asio::awaitable<void> Server::Impl::serve(beast::tcp_stream);

}  // namespace zelvane::fake
