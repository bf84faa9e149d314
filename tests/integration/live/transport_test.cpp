// The WebSocket's transport: TLS with extra roots, through a real HTTP proxy
// (tinyproxy, CONNECT), and a proxy that is down.

#include "live_fixture.hpp"

#include "support/ports.hpp"
#include "support/tinyproxy.hpp"

namespace zelvane::live::testing {
namespace {

using shell::DesktopState;

// The same certificate serves as the server's identity and, through tls_settings, as the client's
// extra root, so replacing it means replacing the key with it.
const std::string kCert = std::string(ZT_FIXTURES_DIR) + "/live/server-cert.pem";
const std::string kKey = std::string(ZT_FIXTURES_DIR) + "/live/server-key.pem";

class TlsLiveTest : public LiveTest {
 protected:
  TlsLiveTest() : LiveTest(fake::Options{.port = 0, .tls_cert = kCert, .tls_key = kKey}) {}
  net::ClientSettings tls_settings() {
    // Starting from ws_settings leaves the added root as the only difference from the settings
    // that RefusesAServerItDoesNotTrust uses.
    auto s = ws_settings();
    s.extra_roots_der = net::load_ca_file(kCert);
    return s;
  }
};

TEST_F(TlsLiveTest, ConnectsOverTlsWithTheExtraRoot) {
  // rfind from position 0 can match only at the start, so 0 means the URL has the https scheme and
  // the test cannot pass over plain HTTP.
  ASSERT_EQ(server().rfind("https://", 0), 0u);
  start(kToken, tls_settings());
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
}

TEST_F(TlsLiveTest, RefusesAServerItDoesNotTrust) {
  // Drives a bare connection without start(), so handle_ stays empty and TearDown has only the
  // runtime to stop.
  auto ws = WsConnection::create(runtime_->io(), ws_settings());
  std::promise<net::TarselResult<void>> done;
  ws->connect({server() + "/ws", kToken, server()}, [&](net::TarselResult<void> r) { done.set_value(r); });
  auto f = done.get_future();
  // The bounded wait turns a callback that never comes into a failure; get() alone would hang.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::TarselError::Kind::Network);
  // No peer recorded means the attempt ended before a WebSocket was opened.
  EXPECT_TRUE(tarsel_.server().ws_peers().empty());
}

TEST_F(TlsLiveTest, ThroughTinyproxyWithConnect) {
  if (!test::Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy not installed";
  test::Tinyproxy proxy;
  auto s = tls_settings();
  s.proxy = proxy.url();
  start(kToken, s);
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
  // Connected would also hold if the client bypassed the proxy; only the proxy's log proves the
  // route.
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

TEST_F(LiveTest, PlainThroughTinyproxyAndADeadProxyFails) {
  if (!test::Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy not installed";
  {
    auto dead = ws_settings();
    dead.proxy = "http://127.0.0.1:" + std::to_string(test::free_port());
    auto ws = WsConnection::create(runtime_->io(), dead);
    std::promise<net::TarselResult<void>> done;
    ws->connect({server() + "/ws", kToken, server()}, [&](net::TarselResult<void> r) { done.set_value(r); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  test::Tinyproxy proxy;
  auto s = ws_settings();
  s.proxy = proxy.url();
  start(kToken, s);
  ASSERT_TRUE(wait_state(DesktopState::Connected));
  ASSERT_TRUE(tarsel_.server().wait_for_ws(1));
  // The tunnel is expected for a plain http server too, not just for TLS.
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

}  // namespace
}  // namespace zelvane::live::testing
