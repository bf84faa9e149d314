// The demo keeps its events connections alive the way the real server does:
// without traffic the client drops a connection after 100 s of silence, and a
// chat message pushed onto it then is lost.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>

#include "fake_tarsel/fake_tarsel.hpp"

namespace zelvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr const char* kToken = "demo-ping-token-0123456789";

TEST(FakeTarselDemo, PingsOpenEventsConnections) {
  fake::FakeTarsel tarsel;
  tarsel.add_account({.id = "u-demo", .display_name = "Demo User", .org_name = "Demo"});
  tarsel.add_token(kToken, "u-demo");
  tarsel.enable_demo({.sync_folder = {}, .say = {}, .ping_every = 50ms});

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(tarsel.server().port())));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::authorization, std::string("Bearer ") + kToken);
  }));
  ws.handshake("127.0.0.1", "/ws");

  int pings = 0;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping && ++pings == 2) io.stop();
  });
  beast::flat_buffer buffer;
  ws.async_read(buffer, [](beast::error_code, std::size_t) {});
  // Generous for a loaded machine; the pings come every 50 ms.
  io.run_for(30s);
  EXPECT_EQ(pings, 2);
}

}  // namespace
}  // namespace zelvane
