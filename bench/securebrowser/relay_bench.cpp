// Throughput of one tunnel through the local relay, beside a direct
// connection and beside tinyproxy, in one run:
//   build/ci/bench/zt_securebrowser_bench --benchmark_min_time=0.01
// Each iteration opens a connection (or a CONNECT tunnel) to a local source
// that sends 16 MiB and closes; bytes_per_second is the figure to compare.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "fake_tarsel/fake_gateway.hpp"
#include "runtime/runtime.hpp"
#include "securebrowser/relay/relay.hpp"
#include "support/tinyproxy.hpp"

namespace {

using namespace zelvane;

constexpr std::size_t kBytes = 16 << 20;
const std::string kClientAuth = "Basic " + core::base64_encode("zelvane:bench-secret");

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends kBytes on every connection, then closes it.
class Source {
 public:
  Source() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const std::vector<char> block(1 << 16, 'x');
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        if (c < 0) continue;
        std::thread([c, &block] {
          std::size_t sent = 0;
          while (sent < kBytes) {
            auto n = ::send(c, block.data(), std::min(block.size(), kBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          ::shutdown(c, SHUT_WR);
          char sink[256];
          while (::recv(c, sink, sizeof sink, 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Source() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads until the peer closes; the bytes after the proxy's reply head.
std::size_t drain(int fd, bool tunnel) {
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  std::string head;
  bool in_head = tunnel;
  for (;;) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_head) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      total += head.size() - end - 4;
      in_head = false;
      continue;
    }
    total += static_cast<std::size_t>(n);
  }
  return total;
}

std::size_t through_proxy(std::uint16_t proxy, std::uint16_t target, const std::string& auth) {
  int fd = connect_to(proxy);
  if (fd < 0) return 0;
  std::string head = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) head += "Proxy-Authorization: " + auth + "\r\n";
  head += "\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  auto n = drain(fd, true);
  ::close(fd);
  return n;
}

struct World {
  Source source;
  std::unique_ptr<shell::Runtime> runtime = std::move(*shell::Runtime::start());
  fake::FakeGateway gateway{};
  std::shared_ptr<securebrowser::Relay> relay;
  std::unique_ptr<test::Tinyproxy> tinyproxy;
  std::shared_ptr<securebrowser::Relay> relay_to_tinyproxy;

  World() {
    securebrowser::RelayOptions options;
    options.client_authorization = kClientAuth;
    relay = *securebrowser::Relay::create(*runtime, options);
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
    relay->set_gateway(securebrowser::Gateway{"127.0.0.1", gateway.port(), false,
                                              "Basic " + core::base64_encode("gw-user:gw-pass"), expires});
    if (test::Tinyproxy::installed()) {
      tinyproxy = std::make_unique<test::Tinyproxy>();
      relay_to_tinyproxy = *securebrowser::Relay::create(*runtime, options);
      const auto port = static_cast<std::uint16_t>(std::stoi(tinyproxy->url().substr(tinyproxy->url().rfind(':') + 1)));
      relay_to_tinyproxy->set_gateway(securebrowser::Gateway{"127.0.0.1", port, false, "Basic eDp5", expires});
    }
  }
};

World& world() {
  static World w;
  return w;
}

void run(benchmark::State& state, const std::function<std::size_t()>& once) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto n = once();
    if (n != kBytes) {
      state.SkipWithError("short transfer");
      return;
    }
    bytes += n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Direct(benchmark::State& state) {
  auto& w = world();
  run(state, [&] {
    int fd = connect_to(w.source.port());
    auto n = drain(fd, false);
    ::close(fd);
    return n;
  });
}

void BM_Tinyproxy(benchmark::State& state) {
  auto& w = world();
  if (!w.tinyproxy) return state.SkipWithError("tinyproxy is not installed");
  const auto port = static_cast<std::uint16_t>(std::stoi(w.tinyproxy->url().substr(w.tinyproxy->url().rfind(':') + 1)));
  run(state, [&] { return through_proxy(port, w.source.port(), ""); });
}

// The fake gateway alone, to tell its share from the relay's.
void BM_FakeGatewayAlone(benchmark::State& state) {
  auto& w = world();
  run(state, [&] {
    return through_proxy(w.gateway.port(), w.source.port(), "Basic " + core::base64_encode("gw-user:gw-pass"));
  });
}

void BM_Relay_FakeGateway(benchmark::State& state) {
  auto& w = world();
  run(state, [&] { return through_proxy(w.relay->port(), w.source.port(), kClientAuth); });
}

void BM_Relay_TinyproxyGateway(benchmark::State& state) {
  auto& w = world();
  if (!w.relay_to_tinyproxy) return state.SkipWithError("tinyproxy is not installed");
  run(state, [&] { return through_proxy(w.relay_to_tinyproxy->port(), w.source.port(), kClientAuth); });
}

BENCHMARK(BM_Direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinyproxy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FakeGatewayAlone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay_FakeGateway)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay_TinyproxyGateway)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
