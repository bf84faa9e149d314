#pragma once
// Blocking loopback clients for the relay tests, and an echo server to tunnel to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::test {

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes, `want` bytes arrived, or the limit passes.
struct ReadResult {
  std::string bytes;
  bool closed = false;
};
inline ReadResult read_some(int fd, std::size_t want = SIZE_MAX,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ReadResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (r.bytes.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// A listening socket on a free loopback port, which `port` receives.
inline int listen_loopback(std::uint16_t& port, int backlog = 64) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// One request on a new connection; everything until the relay closes.
inline ReadResult roundtrip(std::uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  auto r = read_some(fd);
  ::close(fd);
  return r;
}

// Accepts every connection on a free loopback port and serves each on a
// thread of its own (which closes it) until the server is destroyed.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit LoopbackServer(Serve serve, int accept_flags = 0, int backlog = 64) : serve_(std::move(serve)) {
    fd_ = listen_loopback(port_, backlog);
    thread_ = std::thread([this, accept_flags] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | accept_flags);
        if (stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        if (c >= 0) workers_.emplace_back([this, c] { serve_(c, stop_); });
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& w : workers_) w.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  Serve serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Echoes every byte back on every connection.
class EchoServer : public LoopbackServer {
 public:
  EchoServer()
      : LoopbackServer([](int c, const std::atomic<bool>&) {
          char buf[16384];
          for (;;) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            send_all(c, std::string(buf, static_cast<std::size_t>(n)));
          }
          ::close(c);
        }) {}
};

}  // namespace zelvane::test
