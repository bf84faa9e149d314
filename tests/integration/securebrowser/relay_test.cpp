#include "securebrowser/relay/relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/base64.hpp"
#include "fake_tarsel/fake_gateway.hpp"
#include "integration/securebrowser/relay_client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_clock.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace zelvane::securebrowser {
namespace {

using test::roundtrip;
using test::read_some;

const std::string kClientAuth = "Basic " + core::base64_encode("zelvane:process-secret");
// The fake gateway's test CA and its certificate for "localhost".
const std::string kFixtures = std::string(ZT_SOURCE_DIR) + "/tests/fake_tarsel/gateway-";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Gateway gateway_for(const fake::FakeGateway& gw, std::string host, bool tls, std::int64_t expires_in = 3600) {
  return Gateway{std::move(host), gw.port(), tls, "Basic " + core::base64_encode("gw-user:gw-pass"),
                 now_seconds() + expires_in};
}

std::string connect_head(std::uint16_t port, const std::string& auth = kClientAuth) {
  std::string head = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) head += "Proxy-Authorization: " + auth + "\r\n";
  return head + "\r\n";
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*runtime::Runtime::start());
  }
  std::shared_ptr<Relay> make(RelayOptions options = {}) {
    if (options.client_authorization.empty()) options.client_authorization = kClientAuth;
    auto relay = Relay::create(*runtime_, std::move(options));
    EXPECT_TRUE(relay) << relay.error().message;
    return *relay;
  }
  // Opens a tunnel to the echo server and checks that it carries bytes.
  int open_tunnel(Relay& relay, std::uint16_t echo_port) {
    int fd = test::connect_loopback(relay.port());
    test::send_all(fd, connect_head(echo_port));
    auto established = read_some(fd, std::string("HTTP/1.1 200 Connection established\r\n\r\n").size());
    EXPECT_EQ(established.bytes, "HTTP/1.1 200 Connection established\r\n\r\n");
    test::send_all(fd, "ping");
    EXPECT_EQ(read_some(fd, 4).bytes, "ping");
    return fd;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(RelayTest, PlainRequestReachesGatewayWithItsCredentialsOnly) {
  fake::FakeGateway gw;
  auto relay = make();
  relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
  auto r = roundtrip(relay->port(),
                    "GET http://site.example/page HTTP/1.1\r\nHost: site.example\r\nConnection: keep-alive\r\n"
                    "Proxy-Authorization: " + kClientAuth + "\r\n\r\n");
  EXPECT_NE(r.bytes.find("gateway:site.example/page"), std::string::npos) << r.bytes;
  auto heads = gw.wait_for_heads(1);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0],
            "GET http://site.example/page HTTP/1.1\r\nHost: site.example\r\nProxy-Authorization: Basic " +
                core::base64_encode("gw-user:gw-pass") + "\r\nConnection: close\r\n\r\n");
}

TEST_F(RelayTest, ConnectTunnelsThroughTlsGatewayTrustedByCaFile) {
  fake::FakeGateway gw({.cert_file = kFixtures + "cert.pem", .key_file = kFixtures + "key.pem"});
  test::EchoServer echo;
  auto relay = make({.ca_file = kFixtures + "ca.pem"});
  relay->set_gateway(gateway_for(gw, "localhost", true));
  int fd = open_tunnel(*relay, echo.port());
  const std::string big(200000, 'x');
  test::send_all(fd, big);
  EXPECT_EQ(read_some(fd, big.size()).bytes.size(), big.size());
  ::close(fd);
}

TEST_F(RelayTest, GatewayFailuresAnswer502) {
  fake::FakeGateway tls_gw({.cert_file = kFixtures + "cert.pem", .key_file = kFixtures + "key.pem"});
  auto trusting = make({.ca_file = kFixtures + "ca.pem"});
  auto untrusting = make();
  struct Case {
    std::shared_ptr<Relay> relay;
    Gateway gateway;
    const char* text;
  } cases[] = {
      // The certificate names localhost; the handshake names the address.
      {trusting, gateway_for(tls_gw, "127.0.0.1", true), "secure gateway tls failed"},
      {untrusting, gateway_for(tls_gw, "localhost", true), "secure gateway tls failed"},
      {trusting, Gateway{"127.0.0.1", test::free_port(), false, "Basic eDp5", now_seconds() + 60},
       "secure gateway unreachable"},
  };
  for (auto& c : cases) {
    c.relay->set_gateway(c.gateway);
    auto r = roundtrip(c.relay->port(), connect_head(443));
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << r.bytes;
    EXPECT_TRUE(r.bytes.ends_with(std::string("\r\n\r\n") + c.text)) << r.bytes;
    EXPECT_TRUE(r.closed);
  }
}

TEST_F(RelayTest, ClientsWithoutTheProcessSecretGet407AndReachNothing) {
  fake::FakeGateway gw;
  auto relay = make();
  relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
  for (const std::string& auth : {std::string(), "Basic " + core::base64_encode("zelvane:guess"),
                                 "Basic " + core::base64_encode("gw-user:gw-pass")}) {
    auto r = roundtrip(relay->port(), connect_head(80, auth));
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << r.bytes;
    EXPECT_NE(r.bytes.find("Proxy-Authenticate: Basic realm="), std::string::npos);
  }
  EXPECT_EQ(gw.connections(), 0u);
}

TEST_F(RelayTest, PeerOfAnotherUserIsClosedWithoutAByte) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  fake::FakeGateway gw;
  auto relay = make();
  relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
  const auto port = relay->port();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = test::connect_loopback(port);
    if (fd < 0) ::_exit(11);
    test::send_all(fd, connect_head(80));
    auto r = read_some(fd);
    ::_exit(r.closed && r.bytes.empty() ? 0 : 12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(gw.connections(), 0u);
  // This user's own connection still works.
  auto r = roundtrip(port, "GET http://a/ HTTP/1.1\r\nProxy-Authorization: " + kClientAuth + "\r\n\r\n");
  EXPECT_NE(r.bytes.find("200 OK"), std::string::npos);
}

// The owner of a live loopback connection, looked up from either end; an
// address pair with no socket behind it has none.
TEST(TcpPeerUid, NamesTheOwnerOfALiveConnectionOnly) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = test::connect_loopback(ntohs(addr.sin_port));
  ASSERT_GE(client, 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  sockaddr_in peer{}, ours{};
  len = sizeof peer;
  ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  len = sizeof ours;
  ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&ours), &len), 0);

  EXPECT_EQ(tcp_peer_uid(peer.sin_addr.s_addr, ntohs(peer.sin_port), ours.sin_addr.s_addr, ntohs(ours.sin_port)),
            ::getuid());
  EXPECT_EQ(tcp_peer_uid(ours.sin_addr.s_addr, ntohs(ours.sin_port), peer.sin_addr.s_addr, ntohs(peer.sin_port)),
            ::getuid());
  // The same addresses with a port no socket of this pair has.
  const auto other = static_cast<std::uint16_t>(ntohs(peer.sin_port) == 1 ? 2 : 1);
  EXPECT_EQ(tcp_peer_uid(peer.sin_addr.s_addr, other, ours.sin_addr.s_addr, ntohs(ours.sin_port)), std::nullopt);
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

TEST_F(RelayTest, NoGatewayOrExpiredGatewayEndsTheSession) {
  fake::FakeGateway gw;
  test::FakeClock clock;  // 2026-01-02T03:04:05Z
  auto relay = make({.clock = &clock});
  auto r = roundtrip(relay->port(), connect_head(80));
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.bytes;
  EXPECT_TRUE(r.bytes.ends_with("secure browser session ended"));

  auto g = gateway_for(gw, "127.0.0.1", false);
  g.expires_at = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
  relay->set_gateway(g);
  r = roundtrip(relay->port(), connect_head(80));
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.bytes;
  EXPECT_EQ(gw.connections(), 0u);
}

TEST_F(RelayTest, TunnelClosesWhenTheCredentialsExpire) {
  fake::FakeGateway gw;
  test::EchoServer echo;
  auto relay = make();
  relay->set_gateway(gateway_for(gw, "127.0.0.1", false, 2));
  int fd = open_tunnel(*relay, echo.port());
  auto r = read_some(fd, SIZE_MAX, std::chrono::seconds(30));
  EXPECT_TRUE(r.closed);
  ::close(fd);
}

TEST_F(RelayTest, EndingTunnelsClosesOpenOnesAndThoseAcceptedBefore) {
  fake::FakeGateway gw;
  test::EchoServer echo;
  auto relay = make();
  relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
  int open = open_tunnel(*relay, echo.port());
  // Accepted, its head not yet sent when the session ends.
  int early = test::connect_loopback(relay->port());
  ASSERT_TRUE(test::eventually([&] { return relay->active_connections() == 2; }));
  const auto before = gw.connections();

  relay->end_tunnels();
  EXPECT_TRUE(read_some(open).closed);
  test::send_all(early, connect_head(echo.port()));
  auto r = read_some(early);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes.find("200 Connection established"), std::string::npos) << r.bytes;
  EXPECT_EQ(gw.connections(), before);
  ::close(open);
  ::close(early);

  // A new connection after the end uses the gateway in the slot.
  int again = open_tunnel(*relay, echo.port());
  ::close(again);
}

// Every permit held by an open tunnel: one more connection is closed at once
// without a byte, and a permit given back serves the next one.
TEST_F(RelayTest, ConnectionsBeyondThePermitsAreClosedAtOnce) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
    files.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2048) GTEST_SKIP() << "needs 2048 open files";
  fake::FakeGateway gw;
  test::EchoServer echo;
  auto relay = make();
  relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
  std::vector<int> tunnels;
  for (int i = 0; i < 256; ++i) tunnels.push_back(open_tunnel(*relay, echo.port()));
  ASSERT_EQ(relay->active_connections(), 256u);

  auto refused = roundtrip(relay->port(), connect_head(echo.port()));
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  EXPECT_EQ(relay->active_connections(), 256u);

  ::close(tunnels.back());
  tunnels.pop_back();
  ASSERT_TRUE(test::eventually([&] { return relay->active_connections() == 255u; }));
  tunnels.push_back(open_tunnel(*relay, echo.port()));
  for (int fd : tunnels) ::close(fd);
}

// Far more than the socket buffers hold, sent while the echo flows back: both
// directions block and resume many times and must keep every byte in order.
TEST_F(RelayTest, PlainTunnelCarriesLargeTransfersIntactBothWaysAndPassesTheClose) {
  fake::FakeGateway gw;
  test::EchoServer echo;
  auto relay = make();
  relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
  int fd = open_tunnel(*relay, echo.port());
  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::thread writer([&] { test::send_all(fd, data); });
  auto r = read_some(fd, data.size(), std::chrono::seconds(60));
  writer.join();
  ASSERT_EQ(r.bytes.size(), data.size());
  EXPECT_TRUE(r.bytes == data);
  // The client's end of sending reaches the echo server, whose close comes back.
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(read_some(fd, SIZE_MAX, std::chrono::seconds(30)).closed);
  ::close(fd);
}

// The client sends without reading while the echo comes back, until both
// directions are stalled with every buffer full. However the tunnel then
// ends, every part of it must stop and give its permit back.
TEST_F(RelayTest, StalledTunnelEndsWholeWhenTheSessionEndsOrTheBrowserGoesAway) {
  for (const bool session_ends : {true, false}) {
    SCOPED_TRACE(session_ends ? "the session ends" : "the browser goes away");
    fake::FakeGateway gw;
    test::EchoServer echo;
    auto relay = make();
    relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
    int fd = open_tunnel(*relay, echo.port());
    std::atomic<std::size_t> sent{0};
    std::thread writer([&] {
      const std::string block(1 << 16, 'z');
      for (;;) {
        const auto n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    for (std::size_t last = SIZE_MAX, rounds = 0; sent.load() != last && rounds < 100; ++rounds) {
      last = sent.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GT(sent.load(), 0u);

    if (session_ends) {
      relay->end_tunnels();
      EXPECT_TRUE(read_some(fd, SIZE_MAX, std::chrono::seconds(30)).closed);
    } else {
      // Unread bytes make the close a reset, which the relay's writer meets.
      ::shutdown(fd, SHUT_RDWR);
    }
    writer.join();
    ::close(fd);
    EXPECT_TRUE(test::eventually([&] { return relay->active_connections() == 0; }));
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads and drops everything on every connection while sending without end,
// so both directions of a tunnel to it are busy until it is cut.
class ChattySink : public test::LoopbackServer {
 public:
  ChattySink() : LoopbackServer(serve, SOCK_NONBLOCK, 16) {}

 private:
  static void serve(int c, const std::atomic<bool>& stopping) {
    const std::string block(1 << 16, 'c');
    char sink[1 << 16];
    while (!stopping) {
      pollfd p{c, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const auto n = ::recv(c, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      }
      if ((p.revents & POLLOUT) && ::send(c, block.data(), block.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
    }
    ::close(c);
  }
};

// A tunnel cut off while bytes flow both ways, by the browser's reset or by
// the session's end: the relay keeps running, the tunnel ends whole and every
// descriptor it opened, its pipes among them, is closed again.
TEST_F(RelayTest, PlainTunnelCutMidTransferEndsAndLeavesNoDescriptorOpen) {
  for (const bool browser_resets : {true, false}) {
    SCOPED_TRACE(browser_resets ? "the browser resets" : "the session ends");
    fake::FakeGateway gw;
    ChattySink target;
    auto relay = make();
    relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
    // Everything above is open already, the event loop's own descriptors too.
    const std::size_t before = open_descriptors();
    int fd = test::connect_loopback(relay->port());
    test::send_all(fd, connect_head(target.port()));
    std::atomic<bool> stop{false};
    // Never blocks: once the client stops reading, whatever forwards the
    // tunnel may stop taking its bytes too.
    std::thread writer([&] {
      const std::string block(1 << 16, 'w');
      while (!stop) {
        if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) continue;
        if (errno != EAGAIN) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Both ways are flowing before the cut.
    EXPECT_GE(read_some(fd, 1 << 20, std::chrono::seconds(30)).bytes.size(), std::size_t{1} << 20);
    stop = true;
    writer.join();
    if (browser_resets) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
      relay->end_tunnels();
      EXPECT_TRUE(read_some(fd, SIZE_MAX, std::chrono::seconds(30)).closed);
    }
    ::close(fd);
    EXPECT_TRUE(test::eventually([&] { return relay->active_connections() == 0; }));
    EXPECT_TRUE(test::eventually([&] { return open_descriptors() == before; }))
        << open_descriptors() << " open, " << before << " before";
  }
}

TEST_F(RelayTest, BadHeadsAreDroppedOrRefused) {
  fake::FakeGateway gw;
  auto relay = make();
  relay->set_gateway(gateway_for(gw, "127.0.0.1", false));
  auto dropped = roundtrip(relay->port(), std::string(20000, 'a'));
  EXPECT_TRUE(dropped.closed);
  EXPECT_TRUE(dropped.bytes.empty());

  auto bad = roundtrip(relay->port(), "GET /x HTTP/1.1\r\nProxy-Authorization: " + kClientAuth + "\r\n\r\n");
  EXPECT_TRUE(bad.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad.bytes;
  EXPECT_TRUE(bad.bytes.ends_with("bad target"));
  EXPECT_EQ(gw.connections(), 0u);
}

}  // namespace
}  // namespace zelvane::securebrowser
