#pragma once
// Calls to the Tarsel REST interface: the signed-in session record, the
// request starter with the two headers every call carries, and the status
// check that turns a response into its body or a TarselError.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "net/tarsel_error.hpp"

namespace zelvane::net {

struct TarselSession {
  std::string server;  // without trailing "/"
  std::string token;
  HttpClientPtr client;
};

template <class T>
using TarselResult = std::expected<T, TarselError>;

// Removes every trailing "/" of the address; nothing else is normalised.
TarselSession new_tarsel_session(std::string_view server, std::string_view token, HttpClientPtr client);

// server + path, "Authorization: Bearer <token>", "X-Client: desktop". A token
// that is not a valid header value makes the request fail when sent.
HttpRequest tarsel_request(const TarselSession& session, std::string_view method, std::string_view path);

// Network with the client's text; an answer over the size bound is Invalid.
TarselError network_error(const TransportError& error);

// 2xx passes untouched; anything else becomes the matching TarselError with
// the body decoded by its charset.
TarselResult<HttpResponse> check_status(HttpResponse response);

// Sends on the session's client and checks the status; done runs on the
// client's transfer thread.
void tarsel_send(const TarselSession& session, HttpRequest request,
                 std::function<void(TarselResult<HttpResponse>)> done);

// The "items" array of a list body (absent → empty), strictly read.
TarselResult<std::vector<nlohmann::ordered_json>> parse_items_body(std::string_view body);

}  // namespace zelvane::net
