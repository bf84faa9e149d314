/*
 * Sends one request and folds a missing client, a transport failure and a refused status into one
 * error type, in that order.
 */
#include "sync/remote/request.hpp"

namespace zelvane::sync {

net::TarselResult<net::HttpResponse> send_checked(const net::TarselSession& session, net::HttpRequest request) {
  if (!session.client) return std::unexpected(net::TarselError::network("no client"));
  auto r = session.client->send_blocking(std::move(request));
  if (!r) return std::unexpected(net::network_error(r.error()));
  return net::check_status(std::move(*r));
}

}  // namespace zelvane::sync
