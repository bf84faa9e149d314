#pragma once
// A GET whose body is handed over chunk by chunk on the calling thread. The
// shared client delivers bodies on its one transfer thread, where a pause for
// the bandwidth limit would hold up every other request of the session; this
// runs the transfer on the caller's own libcurl handle instead, with the same
// user agent, proxy choice, extra root certificates and read time-out (a wait
// without any byte, never a slow but live body) as the client.
//
// Threading: blocks the calling thread (the blocking pool) for the whole
// transfer; each thread keeps one handle, so calls from one thread reuse its
// connection.

#include <functional>
#include <string_view>

#include "net/http_client.hpp"

namespace zelvane::vaulto {

// sink gets every chunk of a 2xx body and may stop the transfer by returning
// false (the result is then the transport error "cancelled by receiver"). A
// non-2xx body is kept in the response (at most 64 KiB) for the status check.
// Time spent inside the sink (a pause for the bandwidth limit) does not count
// towards the read time-out; a silent server fails with "timed out".
net::HttpResult stream_get(const net::HttpRequest& request, const net::ClientSettings& settings,
                           const std::function<bool(std::string_view)>& sink);

}  // namespace zelvane::vaulto
