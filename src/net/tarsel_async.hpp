#pragma once
// Awaitable Tarsel calls for tasks on the shared runtime. Include only where
// coroutines run: this header pulls in Boost.Asio.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <type_traits>

#include "net/http_loop.hpp"
#include "net/tarsel.hpp"

namespace zelvane::net {

// Sends on the client; the completion resumes on the caller's executor.
// The answer is awaited on that executor's own loop when it can be (see
// send_on_loop): the completion then resumes the caller at once on the loop
// thread that got the answer, with no other thread woken for it.
template <class Token>
auto async_http_send(HttpClient& client, HttpRequest request, Token&& token) {
  return boost::asio::async_initiate<Token, void(HttpResult)>(
      [&client](auto handler, HttpRequest req) {
        auto ex = boost::asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // From another thread (the transfer thread) dispatch is a plain post.
        auto done = [h, ex](HttpResult r) {
          boost::asio::dispatch(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        };
        if constexpr (std::is_convertible_v<decltype(ex), boost::asio::any_io_executor>)
          send_on_loop(client, std::move(req), ex, std::move(done));
        else
          client.send(std::move(req), std::move(done));
      },
      token, std::move(request));
}

inline boost::asio::awaitable<TarselResult<HttpResponse>> tarsel_send(const TarselSession& session,
                                                                      HttpRequest request) {
  if (!session.client) co_return std::unexpected(TarselError::network("no client"));
  HttpResult r = co_await async_http_send(*session.client, std::move(request), boost::asio::use_awaitable);
  if (!r) co_return std::unexpected(network_error(r.error()));
  co_return check_status(std::move(*r));
}

inline boost::asio::awaitable<TarselResult<std::vector<nlohmann::ordered_json>>> tarsel_get_items(
    const TarselSession& session, std::string_view path) {
  auto r = co_await tarsel_send(session, tarsel_request(session, "GET", path));
  if (!r) co_return std::unexpected(r.error());
  co_return parse_items_body(r->body);
}

inline boost::asio::awaitable<TarselResult<void>> tarsel_post_json(const TarselSession& session,
                                                                   std::string_view method, std::string_view path,
                                                                   const nlohmann::json& body) {
  HttpRequest req = tarsel_request(session, method, path);
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.headers.emplace_back("Content-Type", "application/json");
  auto r = co_await tarsel_send(session, std::move(req));
  if (!r) co_return std::unexpected(r.error());
  co_return TarselResult<void>{};
}

inline boost::asio::awaitable<TarselResult<void>> tarsel_logout(const TarselSession& session) {
  auto r = co_await tarsel_send(session, tarsel_request(session, "POST", "/api/v1/auth/logout"));
  if (!r) co_return std::unexpected(r.error());
  co_return TarselResult<void>{};
}

}  // namespace zelvane::net
