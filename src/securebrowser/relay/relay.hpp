#pragma once
// The local relay: an HTTP proxy on 127.0.0.1 that only the secure-browser
// web views of this process can use. It checks their proxy credentials (a
// random secret of this process) and that the peer's socket belongs to this
// user, then adds the secure gateway's credentials to the request head,
// connects to the gateway (TLS when it is https) and copies bytes both ways.
//
// Threading: create() on any thread (binding is quick); the accept loop and
// every connection run on the runtime's workers, one strand per connection.
// set_gateway, end_tunnels and the getters may be called from any thread.
// Asio stays inside relay.cpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "securebrowser/gateway.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::securebrowser {

struct RelayOptions {
  std::optional<std::filesystem::path> ca_file{};  // extra trusted roots (PEM, at most 1 MiB)
  // What every client must present as Proxy-Authorization ("Basic ...").
  std::string client_authorization{};
  const core::Clock* clock = &core::system_clock();
  // Whether a peer's socket must belong to this process's user; tests of
  // other users' peers keep it on, benchmarks may not need it off.
  bool check_peer_user = true;
};

class Relay {
 public:
  struct Shared;

  // Binds 127.0.0.1 on a port the system picks and starts the accept loop;
  // the system's error text when the listener cannot be set up.
  static core::Result<std::shared_ptr<Relay>> create(runtime::Runtime& runtime, RelayOptions options);
  ~Relay();

  std::uint16_t port() const noexcept;
  // set_relay_gateway: connections accepted afterwards use this gateway.
  void set_gateway(std::optional<Gateway> gateway);
  std::optional<Gateway> gateway() const;
  // end_relay_tunnels: every tunnel and every connection accepted so far ends.
  void end_tunnels();
  // Connections and tunnels in progress (for tests and the log).
  std::size_t active_connections() const;

 private:
  explicit Relay(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// The uid that owns the TCP socket at local address `peer` connected to
// `ours` (both IPv4, network byte order), asked of the kernel's socket
// diagnostics, else read from /proc/net/tcp; none when no such socket is
// known.
std::optional<unsigned> tcp_peer_uid(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                                     std::uint16_t our_port);

}  // namespace zelvane::securebrowser
