#pragma once
// Sending from an Asio event loop: the road async_http_send takes. Pulls in
// Asio's executor type; include it only where coroutines run.

#include <boost/asio/any_io_executor.hpp>

#include "net/http_client.hpp"

namespace zelvane::net {

// As client.send, for a sender on `loop`; with the system executor (that of
// a plain callback), which is no loop of the sender's, it is client.send.
// While the client is idle the request starts at once on the calling
// thread, which looks for a quick answer for up to 200 µs while answers have
// been coming that fast; when its answer needs no
// more than its socket turning readable, `loop` awaits it and `done` runs on
// one of the loop's threads, within a handler of `loop`, with nothing handed
// between threads either way. Otherwise, and for streaming requests (on_data,
// on_progress, body_source), `done` runs on the transfer thread as after
// send. `done` never runs inside this call (an answer got at once is
// deferred onto `loop`) nor while the client holds any lock of its own, so
// it may dispatch to `loop` and resume its sender there.
// The loop must outlive the request, as it must for any handler posted to it.
void send_on_loop(HttpClient& client, HttpRequest request, const boost::asio::any_io_executor& loop,
                  HttpClient::Callback done);

}  // namespace zelvane::net
