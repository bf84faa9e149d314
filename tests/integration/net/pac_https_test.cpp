// Downloading a PAC script over HTTPS from a server whose certificate comes
// from a private root: the managed extra CA file makes it trusted, and
// without that root (or with another one) the download is refused before
// any request is sent.

#include <gtest/gtest.h>

#include <string>

#include "fake_tarsel/server.hpp"
#include "net/http_client.hpp"
#include "net/pac/sources.hpp"

namespace zelvane::net::pac {
namespace {

const std::string kDir = std::string(ZT_FIXTURES_DIR) + "/net/pac-https";
const std::string kRoot = kDir + "/ca.pem";                               // signs server-cert.pem
const std::string kOtherRoot = std::string(ZT_FIXTURES_DIR) + "/net/test-ca.pem";  // signs nothing here
const std::string kTlsScript = "function FindProxyForURL(url, host) { return 'PROXY tls.example:3128'; }";

class PacHttps : public ::testing::Test {
 protected:
  PacHttps() : server(fake::Options{.port = 0, .tls_cert = kDir + "/server-cert.pem", .tls_key = kDir + "/server-key.pem"}) {
    server.route("GET", "/proxy.pac", [](const fake::Request&) { return fake::Response::text(200, kTlsScript); });
  }
  std::string url() const { return server.base_url() + "/proxy.pac"; }
  static PacFetchOptions with_roots(std::optional<std::string> ca_file) {
    return PacFetchOptions{std::move(ca_file), [](const std::string& path) { return load_ca_file(path); }};
  }
  fake::Server server;
};

TEST_F(PacHttps, ExtraRootMakesTheServerTrusted) {
  ASSERT_TRUE(url().starts_with("https://127.0.0.1:"));
  const auto fetched = fetch_pac_script(url(), with_roots(kRoot));
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(*fetched, kTlsScript);

  // The loader of the PAC worker takes the same path from the location text.
  const auto loaded = load_pac_script(url(), with_roots(kRoot));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, kTlsScript);
  EXPECT_EQ(server.requests("GET", "/proxy.pac").size(), 2u);
}

TEST_F(PacHttps, WithoutTheRootTheDownloadIsRefused) {
  struct Case {
    const char* name;
    PacFetchOptions options;
  };
  const Case cases[] = {
      {"no CA file", with_roots(std::nullopt)},
      {"a root that signed another server", with_roots(kOtherRoot)},
      {"a CA file that holds no certificate", with_roots(kDir + "/server-key.pem")},
      {"a CA file path but no reader", PacFetchOptions{kRoot, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fetched = load_pac_script(url(), c.options);
    ASSERT_FALSE(fetched) << "trusted without the root: " << *fetched;
    EXPECT_FALSE(fetched.error().text().empty());
    EXPECT_EQ(fetched.error().text().find('\n'), std::string::npos) << "error text is one line";
  }
  // The handshake failed: the script was never asked for.
  EXPECT_TRUE(server.requests("GET", "/proxy.pac").empty());
}

}  // namespace
}  // namespace zelvane::net::pac
