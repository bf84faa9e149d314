// The WebSocket's transport: TLS with extra roots, through a real HTTP proxy
// (tinyproxy, CONNECT), and a proxy that is down.

#include "live_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace zelvane::live::testing {
namespace {

using shell::DesktopState;

const std::string kCert = std::string(ZT_FIXTURES_DIR) + "/live/server-cert.pem";
const std::string kKey = std::string(ZT_FIXTURES_DIR) + "/live/server-key.pem";

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class Tinyproxy {
 public:
  Tinyproxy() : port_(free_port()) {
    const auto conf = dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                        << "LogLevel Connect\nMaxClients 20\nLogFile \"" << (dir_.path() / "log").string() << "\"\n";
    child_ = std::make_unique<test::Child>("/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", conf.string()},
                                           std::map<std::string, std::optional<std::string>>{});
    test::eventually([&] {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(c);
      return ok;
    }, 5s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return core::read_file(dir_.path() / "log").value_or(""); }

 private:
  test::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<test::Child> child_;
};

class TlsLiveTest : public LiveTest {
 protected:
  TlsLiveTest() : LiveTest(fake::Options{.port = 0, .tls_cert = kCert, .tls_key = kKey}) {}
  net::ClientSettings tls_settings() {
    auto s = ws_settings();
    s.extra_roots_der = net::load_ca_file(kCert);
    return s;
  }
};

TEST_F(TlsLiveTest, ConnectsOverTlsWithTheExtraRoot) {
  ASSERT_EQ(server().rfind("https://", 0), 0u);
  start(kToken, tls_settings());
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
}

TEST_F(TlsLiveTest, RefusesAServerItDoesNotTrust) {
  auto ws = WsConnection::create(runtime_->io(), ws_settings());
  std::promise<net::TarselResult<void>> done;
  ws->connect({server() + "/ws", kToken, server()}, [&](net::TarselResult<void> r) { done.set_value(r); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::TarselError::Kind::Network);
  EXPECT_TRUE(tarsel_.server().ws_peers().empty());
}

TEST_F(TlsLiveTest, ThroughTinyproxyWithConnect) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy not installed";
  Tinyproxy proxy;
  auto s = tls_settings();
  s.proxy = proxy.url();
  start(kToken, s);
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

TEST_F(LiveTest, PlainThroughTinyproxyAndADeadProxyFails) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy not installed";
  {
    auto dead = ws_settings();
    dead.proxy = "http://127.0.0.1:" + std::to_string(free_port());
    auto ws = WsConnection::create(runtime_->io(), dead);
    std::promise<net::TarselResult<void>> done;
    ws->connect({server() + "/ws", kToken, server()}, [&](net::TarselResult<void> r) { done.set_value(r); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  Tinyproxy proxy;
  auto s = ws_settings();
  s.proxy = proxy.url();
  start(kToken, s);
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

}  // namespace
}  // namespace zelvane::live::testing
