/*
 * Runs one blocking GET on a libcurl handle kept per thread and passes a 2xx body to the caller's
 * sink as it arrives. stream_get checks the request headers, sets the handle's options afresh and
 * performs the transfer; meanwhile libcurl calls on_header, on_write and on_progress, which share
 * one Call on the stack. A callback that stops the transfer leaves its reason in that Call, and
 * stream_get turns it into the error text.
 */
#include "vaulto/stream_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/proxy_choice.hpp"
#include "net/read_wait.hpp"

namespace zelvane::vaulto {

namespace {

constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct Easy {
  CURL* handle = curl_easy_init();
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

struct Call {
  CURL* easy = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  net::HttpResponse response;
  bool receiver_aborted = false;
  const std::vector<std::string>* roots = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The read time-out, which each byte from the server restarts.
  net::ReadWait wait;

  void touch() { wait.touch(); }
};

// Refuses control characters other than tab, above all CR and LF, with which a value could begin a
// header line of its own. Read as unsigned, bytes from 0x80 up pass.
bool valid_header_text(std::string_view v) {
  for (const unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::size_t on_write(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  const std::size_t len = size * n;
  call->touch();
  long status = 0;
  curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so the body of a 302 also lands here and not in the sink. Bytes
  // past the cap are dropped yet reported as taken: a smaller count would make libcurl fail the
  // transfer.
  if (status < 200 || status > 299) {
    if (call->response.body.size() < kMaxErrorBody) call->response.body.append(ptr, len);
    return len;
  }
  bool keep = false;
  // An exception must not unwind through libcurl's C frames, so a sink that throws counts as one
  // that returned false.
  try {
    keep = (*call->sink)(std::string_view(ptr, len));
  } catch (...) {
  }
  // The sink may have slept for the bandwidth limit: our own pause is no
  // silence of the server.
  call->touch();
  if (!keep) {
    call->receiver_aborted = true;
    // Taking fewer bytes than offered makes libcurl end the transfer with a write error; the flag
    // tells this stop from other failures.
    return 0;
  }
  return len;
}

std::size_t on_header(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  call->touch();
  std::string_view line(ptr, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Another status line begins a new header block, as after an interim 1xx reply or a proxy's
  // CONNECT answer; the headers of the earlier block must not mix with it.
  if (line.starts_with("HTTP/")) {
    call->response.headers.clear();
    return size * n;
  }
  call->response.add_header_line(line);
  return size * n;
}

// libcurl calls this about once a second even while nothing arrives, so it
// serves as the read time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer.
  return static_cast<Call*>(user)->wait.run_out() ? 1 : 0;
}

// Adds the extra roots to the store already set up for the connection, so they extend the usual
// roots and do not replace them.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& der : *roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Bytes that do not parse as a certificate are skipped; the other roots still count.
    if (!cert) continue;
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so ours is released.
    X509_free(cert);
  }
  ERR_clear_error();  // a certificate already in the store is fine
  return CURLE_OK;
}

}  // namespace

net::HttpResult stream_get(const net::HttpRequest& request, const net::ClientSettings& settings,
                           const std::function<bool(std::string_view)>& sink) {
  if (request.build_error) return std::unexpected(net::TransportError{*request.build_error});
  thread_local Easy easy;
  if (!easy.handle) return std::unexpected(net::TransportError{"out of memory"});
  CURL* h = easy.handle;
  curl_easy_reset(h);  // keeps the handle's connection for the next call

  Call call;
  call.easy = h;
  call.sink = &sink;
  call.roots = &settings.extra_roots_der;

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // A colon in the name is refused too: the name "A:b" with the value "c" would go out as header
    // A with the value "b: c".
    if (!valid_header_text(name) || !valid_header_text(value) || name.find(':') != std::string::npos) {
      curl_slist_free_all(headers);
      return std::unexpected(net::TransportError{"invalid header value"});
    }
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }

  const auto route = net::resolve_proxy_route(net::proxy_rules(settings), request.url);

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, call.errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, which do not suit transfers on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, settings.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  net::apply_proxy_route(h, route);
  if (!settings.extra_roots_der.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, call.roots);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  // libcurl calls the progress function only while this is 0; without it the read time-out would
  // never fire.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
  call.wait.start(settings.read_timeout);

  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  // libcurl does not copy the list, so it had to live through the transfer; the handle outlives it
  // and must not keep the pointer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);  // `call` ends here; the handle lives on
  if (code != CURLE_OK) {
    std::string text;
    // libcurl reports both of our own stops as general errors, so their reasons are asked for
    // before its text is used.
    if (call.wait.stalled()) text = "timed out";
    else if (call.receiver_aborted) text = "cancelled by receiver";
    else text = call.errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(code), call.errbuf) : curl_easy_strerror(code);
    return std::unexpected(net::TransportError{std::move(text)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  call.response.status = static_cast<std::uint16_t>(status);
  // After a 2xx the body is empty here, as the sink took it; a 404 is also returned as a response,
  // not as an error.
  return std::move(call.response);
}

}  // namespace zelvane::vaulto
