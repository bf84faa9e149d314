/*
 * Hands out loopback ports by binding to port 0, which lets the kernel choose, and reading the
 * choice back; free_port closes the socket again, while SilentListener keeps it listening until it
 * is destroyed.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <tuple>
#include <utility>

namespace zelvane::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A socket bound to an ephemeral port of 127.0.0.1, and that port.
std::pair<int, std::uint16_t> bind_fresh() {
  // Close-on-exec, so a child program started meanwhile does not inherit the socket and keep the
  // port taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no loopback port");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

}  // namespace

std::uint16_t free_port() {
  const auto [fd, port] = bind_fresh();
  ::close(fd);
  return port;
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  // A full connect, closed again at once: the listener sees one short connection for each
  // successful probe.
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

SilentListener::SilentListener() {
  std::tie(fd_, port_) = bind_fresh();
  ::listen(fd_, 8);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace zelvane::test
