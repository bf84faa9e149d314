/*
 * Builds authorised requests for a session, sends them through its client and sorts the outcome
 * into a response or a TarselError. Transport failures pass through network_error and answers
 * through check_status, so callers of tarsel_send see a single error type. List bodies are read
 * separately by parse_items_body.
 */
#include "net/tarsel.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "net/text_decode.hpp"

namespace zelvane::net {

TarselSession new_tarsel_session(std::string_view server, std::string_view token, HttpClientPtr client) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return TarselSession{std::string(server), std::string(token), std::move(client)};
}

HttpRequest tarsel_request(const TarselSession& session, std::string_view method, std::string_view path) {
  HttpRequest r;
  r.method = std::string(method);
  // Plain concatenation: the session's address has lost its trailing slashes, so path must bring
  // its own leading "/".
  r.url = session.server + std::string(path);
  r.headers.emplace_back("Authorization", "Bearer " + session.token);
  r.headers.emplace_back("X-Client", "desktop");
  return r;
}

TarselError network_error(const TransportError& error) {
  // An answer too large to read was fetched but cannot be used.
  if (error.too_large) return TarselError::invalid(error.text);
  return TarselError::network(error.text);
}

TarselResult<HttpResponse> check_status(HttpResponse response) {
  if (response.status >= 200 && response.status <= 299) return response;
  // The body is decoded before the error is built, because an Http error keeps an excerpt of it as
  // UTF-8 text.
  const std::string text = decode_body_text(response.body, response.header("Content-Type").value_or(""));
  return std::unexpected(tarsel_error_from_status(response.status, text));
}

void tarsel_send(const TarselSession& session, HttpRequest request,
                 std::function<void(TarselResult<HttpResponse>)> done) {
  if (!session.client) {
    // Without a client, done runs at once on the calling thread, before tarsel_send returns.
    done(std::unexpected(TarselError::network("no client")));
    return;
  }
  session.client->send(std::move(request), [done = std::move(done)](HttpResult r) {
    if (!r) done(std::unexpected(network_error(r.error())));
    else done(check_status(std::move(*r)));
  });
}

TarselResult<std::vector<nlohmann::ordered_json>> parse_items_body(std::string_view body) {
  auto value = core::json::parse(body);
  if (!value) return std::unexpected(TarselError::invalid(value.error().text()));
  if (!value->is_object()) return std::unexpected(TarselError::invalid("expected an object"));
  auto it = value->find("items");
  // Only a missing key means an empty list; "items": null falls through to the array check and is
  // Invalid.
  if (it == value->end()) return std::vector<nlohmann::ordered_json>{};
  if (!it->is_array()) return std::unexpected(TarselError::invalid("\"items\" is not an array"));
  std::vector<nlohmann::ordered_json> out;
  out.reserve(it->size());
  // The parsed document is local, so its elements can be moved out without copying.
  for (auto& v : *it) out.push_back(std::move(v));
  return out;
}

}  // namespace zelvane::net
