#pragma once
// Loopback ports for tests that need an address with nothing behind it, or a
// listener that never answers.

#include <cstdint>
#include <string>

namespace zelvane::test {

// A port of 127.0.0.1 that was free when asked and is closed again: a
// connection to it is refused (until some other process happens to take it).
std::uint16_t free_port();

// Whether something accepts connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

// A socket bound to a fresh port of 127.0.0.1 that listens but never
// accepts: connections are queued by the kernel and never answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zelvane::test
