/*
 * Runs an HTTP proxy on the loopback address, plain or over TLS, that demands Basic credentials,
 * then tunnels CONNECT requests to the real target and answers other requests itself with canned
 * content. The constructor starts an acceptor thread, which gives each connection a worker running
 * Impl::serve. Workers record each complete request head before checking the credentials, so a
 * caller of heads() or wait_for_heads() sees refused requests too. The lists and the counter are
 * shared under one mutex. The destructor wakes the blocked threads by shutting their sockets down
 * and joins them before anything they use is freed.
 */
#include "fake_tarsel/fake_gateway.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "core/base64.hpp"

namespace zelvane::fake {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower_text(std::string s) {
  for (auto& c : s) c = lower(c);
  return s;
}

// A connection's byte stream, plain or TLS.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Stream() {
    // The TLS closing message still needs the descriptor, so this comes before the close.
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  long read(char* buf, std::size_t n) {
    if (ssl) {
      // End of stream and errors both become 0, so callers need a single test for the end.
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    auto r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : 0;
  }
  bool write(const char* buf, std::size_t n) {
    while (n > 0) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
      // peer into an error return instead of a SIGPIPE that would end the process.
      long w = ssl ? SSL_write(ssl, buf, static_cast<int>(n)) : ::send(fd, buf, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      buf += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool write(const std::string& s) { return write(s.data(), s.size()); }
  bool pending() const { return ssl && SSL_pending(ssl) > 0; }
};

int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (auto* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Reset so that a failure on the last address returns -1 and not a closed descriptor.
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

struct FakeGateway::Impl {
  GatewayOptions options;
  int listen_fd = -1;
  SSL_CTX* ctx = nullptr;
  // Atomic because the acceptor and the tunnels read it without holding mu.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heads;
  std::size_t connections = 0;
  std::vector<std::thread> workers;
  std::vector<int> open_fds;

  void serve(int fd) {
    Stream s;
    s.fd = fd;
    // Forgotten before the stream closes it: the number may be reused.
    struct Forget {
      // Locals are destroyed in reverse order, so forget, declared after s, runs first.
      Impl* impl;
      int fd;
      ~Forget() {
        std::lock_guard lock(impl->mu);
        std::erase(impl->open_fds, fd);
      }
    } forget{this, fd};
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (ctx) {
      s.ssl = SSL_new(ctx);
      SSL_set_fd(s.ssl, fd);
      if (SSL_accept(s.ssl) != 1) return;
    }
    std::string buf;
    char chunk[4096];
    std::size_t end = std::string::npos;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      long n = s.read(chunk, sizeof chunk);
      // The size is tested before the append, so the buffer can pass 65536 by up to one chunk.
      if (n <= 0 || buf.size() > 65536) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buf.substr(0, end + 4);
    // Whatever came in behind the blank line, such as the first bytes meant for the tunnel.
    std::string rest = buf.substr(end + 4);
    {
      std::lock_guard lock(mu);
      heads.push_back(head);
    }
    cv.notify_all();

    const std::string expected = "proxy-authorization: basic " + lower_text(core::base64_encode(options.username + ":" + options.password));
    if (lower_text(head).find(expected + "\r\n") == std::string::npos) {
      s.write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // For "CONNECT example.com:443 HTTP/1.1" the spaces are at 7 and 23, which gives the 15
    // characters "example.com:443" as target.
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method == "CONNECT") {
      // The last colon is the one before the port, even in an IPv6 target: "[::1]:443" gives
      // "[::1]" and "443", and the next lines strip the brackets to "::1".
      const auto colon = target.rfind(':');
      std::string host = target.substr(0, colon);
      if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
      int up = connect_to(host, target.substr(colon + 1));
      if (up < 0) {
        s.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      s.write("HTTP/1.1 200 Connection established\r\n\r\n");
      // These bytes have already left the socket, so the tunnel would never see them; they must go
      // ahead of what it copies.
      if (!rest.empty()) ::send(up, rest.data(), rest.size(), MSG_NOSIGNAL);
      tunnel(s, up);
      ::close(up);
      return;
    }
    // A plain request: the gateway answers for any host itself.
    const auto scheme_end = target.find("://");
    const auto path_start = scheme_end == std::string::npos ? 0 : target.find('/', scheme_end + 3);
    const std::string host = scheme_end == std::string::npos ? "" : target.substr(scheme_end + 3, path_start - scheme_end - 3);
    const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
    std::string body, extra;
    std::string type = "text/html; charset=utf-8";
    if (path.starts_with("/report")) {
      s.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (path == "/download.bin") {
      body = std::string(4096, 'd');
      type = "application/octet-stream";
      extra = "Content-Disposition: attachment; filename=\"secret.bin\"\r\n";
    } else if (!options.page_html.empty()) {
      body = options.page_html;
    } else {
      body = "<!doctype html><html><head><title>gateway " + host + "</title></head><body>"
             "<p id=\"where\">gateway:" + host + path + "</p><input id=\"field\" value=\"typed text\">"
             "<p id=\"text\">selectable words</p><a id=\"dl\" href=\"/download.bin\">download</a></body></html>";
    }
    s.write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + extra + "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  // Copies both ways until either side closes.
  void tunnel(Stream& s, int up) {
    char buf[16384];
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {up, POLLIN, 0}};
    for (;;) {
      // Bytes that OpenSSL has already decrypted do not show on the socket, so with some pending
      // the poll must not wait. Otherwise the 200 ms limit lets an idle tunnel notice stopping.
      if (::poll(fds, 2, s.pending() ? 0 : 200) < 0) return;
      if (stopping) return;
      if (s.pending() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        long n = s.read(buf, sizeof buf);
        if (n <= 0) return;
        if (::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) return;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        auto n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!s.write(buf, static_cast<std::size_t>(n))) return;
      }
    }
  }
};

FakeGateway::FakeGateway(GatewayOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_file.empty()) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->ctx, impl_->options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, impl_->options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("fake gateway: certificate not usable");
    }
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the initialiser, so the system picks a free one, and getsockname reads
  // it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 128) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake gateway: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    for (;;) {
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (impl->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      // Held until the worker is stored: a worker that ends at once waits in Forget for this
      // mutex, so it cannot erase its descriptor before it is listed.
      std::lock_guard lock(impl->mu);
      ++impl->connections;
      impl->open_fds.push_back(fd);
      impl->workers.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

FakeGateway::~FakeGateway() {
  // Set before the shutdown, or the woken acceptor would take the failed accept for a passing
  // error and loop.
  impl_->stopping = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // After this join no new worker can appear, so the list taken below is complete.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Only shut down, not closed, since each Stream closes its own descriptor.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without the mutex, because each worker needs it in Forget to finish.
  for (auto& t : workers) t.join();
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::string FakeGateway::url() const {
  return (impl_->ctx ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> FakeGateway::heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

std::vector<std::string> FakeGateway::wait_for_heads(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // On a timeout the result may hold fewer than n heads, so callers have to check its size.
  impl_->cv.wait_for(lock, limit, [&] { return impl_->heads.size() >= n; });
  return impl_->heads;
}

std::size_t FakeGateway::connections() const {
  std::lock_guard lock(impl_->mu);
  // Includes connections that never sent a full head, so it can exceed the number of heads.
  return impl_->connections;
}

}  // namespace zelvane::fake
