#pragma once
// The HTTP client every Tarsel call goes through, on libcurl (OpenSSL).
//
// Threading: a client is a shared handle; copies share one connection pool
// and one transfer thread. send() never blocks (proxy auto-config answers are
// awaited on the client's own helper threads, side by side); completion
// callbacks run on the transfer thread and must hand long work elsewhere.
// send_blocking() waits and so must never run on the GTK main thread; while
// the transfer thread is idle it runs the request on the caller's thread, so
// its on_data/on_progress may run there. send_on_loop() (net/http_loop.hpp,
// the road of async_http_send) may likewise start a request on the calling
// event loop's thread and run its callback there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net_config.hpp"

namespace zelvane::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The largest answer body read into memory unless a request says otherwise:
// JSON answers are far smaller, and a server must not be able to make the
// program hold a gigabyte.
inline constexpr std::uint64_t kMaxMemoryBody = 16 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // Streaming upload: when set, the body is read from here (body_size bytes).
  std::function<std::size_t(char* buf, std::size_t len)> body_source;
  std::optional<std::uint64_t> body_size;
  // Streaming download: when set, the body goes here; false aborts.
  std::function<bool(std::string_view chunk)> on_data;
  // Without on_data: a successful answer whose Content-Length or body passes
  // this many bytes is abandoned and fails with TransportError::too_large.
  // A failure's body is cut at 64 KiB and the answer delivered.
  std::uint64_t max_body = kMaxMemoryBody;
  // Called with bytes received so far and the total when known.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  // A request that could not be built carries its error and fails when sent.
  std::optional<std::string> build_error;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // of the final response, names as received
  std::string body;    // empty when on_data took the body

  // The first header with this name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Adds a received "Name: value" line (line ends already cut); a line
  // without a colon adds nothing.
  void add_header_line(std::string_view line);
};

struct TransportError {
  std::string text;
  bool too_large = false;  // the answer passed the request's max_body
};

using HttpResult = std::expected<HttpResponse, TransportError>;

// Lets a caller abandon a request; the callback then gets "cancelled".
class RequestHandle {
 public:
  RequestHandle() = default;
  explicit RequestHandle(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void cancel() const {
    if (flag_) flag_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline constexpr std::chrono::milliseconds kReadTimeout = std::chrono::seconds(120);

struct ClientSettings {
  std::string user_agent;
  bool http1_only = false;
  std::optional<std::string> proxy;     // parsed explicit proxy URL
  std::optional<std::string> no_proxy;  // bypass list
  std::vector<std::string> extra_roots_der;
  std::shared_ptr<PacHandle> pac;       // used only without an explicit proxy
  // A request fails with "timed out" after this long without a byte moving
  // either way, however long it runs as a whole, so a slow but live answer
  // is never cut.
  std::chrono::milliseconds read_timeout = kReadTimeout;
};

class HttpClient {
 public:
  using Callback = std::function<void(HttpResult)>;

  virtual ~HttpClient() = default;
  virtual RequestHandle send(HttpRequest request, Callback done) = 0;
  HttpResult send_blocking(HttpRequest request);
  virtual const ClientSettings& settings() const = 0;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// A client from settings; fails on an invalid user agent or a certificate
// the TLS layer rejects.
std::expected<HttpClientPtr, std::string> make_http_client(ClientSettings settings);

// Proxy URL rules: no scheme means http; http, https, socks4, socks4a,
// socks5 and socks5h are accepted; none when it does not parse.
std::optional<std::string> parse_proxy_url(std::string_view text);

// DER blobs of every CERTIFICATE section of a PEM file of at most 1 MiB;
// empty on any problem (a malformed section discards the whole file).
std::vector<std::string> load_ca_file(const std::string& path);

std::expected<HttpClientPtr, std::string> build_http_client(const NetConfig& net, bool http1_only, bool extra_roots);
// Falls back to the system store alone (with a warning) when the extra roots
// make the build fail.
std::expected<HttpClientPtr, std::string> build_tarsel_client(const NetConfig& net, bool http1_only);

}  // namespace zelvane::net
