#pragma once
// Sending a Tarsel request and waiting for its checked answer, for work that
// runs on the blocking pool.

#include "net/tarsel.hpp"

namespace zelvane::sync {

// The error text of a response body that does not decode as expected.
inline constexpr std::string_view kUndecodable = "error decoding response body";

// Sends on the session's client and waits: a transport failure becomes
// Network, a status outside 2xx its TarselError. Never call on the GTK
// main thread.
net::TarselResult<net::HttpResponse> send_checked(const net::TarselSession& session, net::HttpRequest request);

}  // namespace zelvane::sync
