#pragma once
// The read time-out of the HTTP clients: a request fails with "timed out"
// after this long without a byte moving either way, however long it runs as
// a whole, so a slow but live answer is never cut.

#include <chrono>
#include <expected>
#include <string>

#include "net/http_client.hpp"

namespace zelvane::net {

inline constexpr std::chrono::milliseconds kReadTimeout = std::chrono::seconds(120);

// make_http_client with another read time-out (tests of the time-out itself).
std::expected<HttpClientPtr, std::string> make_http_client(ClientSettings settings,
                                                           std::chrono::milliseconds read_timeout);

}  // namespace zelvane::net
