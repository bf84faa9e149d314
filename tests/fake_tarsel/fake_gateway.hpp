#pragma once
// A fake secure gateway: an HTTP proxy on 127.0.0.1 that wants Basic proxy
// credentials, answers plain requests itself with a small page for any host,
// and tunnels CONNECT requests to the named host and port. It can speak TLS
// with a certificate from the test fixtures.
//
//   zelvane::fake::FakeGateway gw({.username = "gw", .password = "pw"});
//   gw.url()                      // "http://127.0.0.1:<port>"
//   gw.wait_for_heads(1)          // the heads it received, as sent
//
// Paths it serves for a plain GET of http://<any host>/<path>:
//   /download.bin  an attachment (Content-Disposition), for download tests
//   /report...     204, for pages that report through requests (see heads())
//   anything else  an HTML page naming the host and the path, with a text
//                  input and a selectable paragraph
//
// Threading: one thread accepts, one thread per connection; the journal has
// its own lock. The destructor closes everything and joins.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::fake {

struct GatewayOptions {
  std::string username = "gw-user";
  std::string password = "gw-pass";
  // The page served for plain requests instead of the default one.
  std::string page_html = "";
  // PEM files of the server certificate and key; empty: plain HTTP.
  std::string cert_file = "";
  std::string key_file = "";
};

class FakeGateway {
 public:
  explicit FakeGateway(GatewayOptions options = {});
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" with TLS.
  std::string url() const;

  // Every request head received, in order of arrival.
  std::vector<std::string> heads() const;
  // Waits until at least n heads arrived or the time passed; the heads so far.
  std::vector<std::string> wait_for_heads(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Connections accepted so far (a TLS handshake that failed counts).
  std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace zelvane::fake
