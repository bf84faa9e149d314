// Throughput of one tunnel through the local relay, beside a direct
// connection, the fake gateway alone and tinyproxy, in one run:
//   build/ci/bench/zt_securebrowser_bench --benchmark_min_time=0.3
// Each iteration opens a connection (or a CONNECT tunnel) to a local source
// that sends 16 MiB and closes; bytes_per_second is the figure to compare.
// "Relay + TLS gateway" is the same path with the gateway leg in TLS.
// The run ends with a table of the pairs that matter and their ratios.
// "Relay alone" puts the relay in front of a source that answers CONNECT
// itself, so the gateway's own cost does not hide the relay's;
// BM_RelayAloneBesideDirect alternates it with the direct CONNECT, one
// transfer each in turn (either going first by turns), so a busy machine
// slows both alike.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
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

// Times 16 MiB loopback transfers through different proxy chains and compares their rates. A
// single shared set of sources, gateways and relays is built on first use, and the benchmarks
// differ mainly in the port they connect to and the authorization they send. The client side
// connects, optionally sends a CONNECT head, counts payload bytes until the peer closes, and
// treats a count other than kBytes as a failed run. A reporter collects the resulting rates by
// benchmark name while the run goes on, and main prints the paired ratios from them afterwards.
constexpr std::size_t kBytes = 16 << 20;
// The relays are created with this value as their client authorization and the relay benchmarks
// send the same one, so the two sides cannot drift apart.
const std::string kClientAuth = "Basic " + core::base64_encode("zelvane:bench-secret");

// Opens a blocking loopback connection and returns its descriptor, which the caller must close, or
// -1 when the connection fails.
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
  // Without TCP_NODELAY a small write such as the CONNECT head could be held back by the kernel,
  // adding a delay that has nothing to do with throughput.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends kBytes on every connection, then closes it. As a tunnel end it
// first reads a request head and answers it as a proxy would.
class Source {
 public:
  // Listens on loopback from a background thread. The port in addr stays 0, so the kernel picks a
  // free one and getsockname reads it back; port_ is set before the thread starts.
  explicit Source(bool tunnel_end = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, tunnel_end] {
      const std::vector<char> block(1 << 16, 'x');
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Checked before the error test below: at shutdown accept4 returns with a failure, and
        // testing c < 0 first would loop again instead of ending the thread.
        if (stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        if (c < 0) continue;
        // A thread per connection leaves the accept loop free to take the next one while a
        // transfer is still running.
        std::thread([c, &block, tunnel_end] {
          if (tunnel_end && !answer_connect(c)) {
            ::close(c);
            return;
          }
          std::size_t sent = 0;
          while (sent < kBytes) {
            // send may take less than asked, so progress follows its return value, and the min
            // keeps the total at exactly kBytes. With full writes that is 256 blocks of 64 KiB.
            // MSG_NOSIGNAL turns a peer that has gone away into an error return rather than a
            // SIGPIPE that would kill the process.
            auto n = ::send(c, block.data(), std::min(block.size(), kBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          ::shutdown(c, SHUT_WR);
          // The write side is already shut, so the peer sees the end of the data. Reading until it
          // closes too avoids closing with unread input, which can reset the connection and lose
          // bytes still on their way.
          char sink[256];
          while (::recv(c, sink, sizeof sink, 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Source() {
    // The flag must be set before the shutdown that wakes accept4, so the woken thread sees it and
    // returns; otherwise the join could wait forever.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads up to the blank line that ends the request head, without looking at the target it names,
  // then sends a fixed 200 reply. Returns false if the peer closes first or the reply is not sent
  // whole.
  static bool answer_connect(int c) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    static constexpr std::string_view reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    return ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
  }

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
      // The head is gathered across reads because its closing blank line may be split between two
      // of them.
      head.append(buf.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // Payload may arrive in the same read as the reply head and has to be counted. With a
      // 39-byte reply and 100 payload bytes together, end is 35 and 139 - 35 - 4 gives 100.
      total += head.size() - end - 4;
      in_head = false;
      continue;
    }
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// Asks the proxy for a tunnel to the target on loopback and returns the payload bytes received, or
// 0 if the proxy cannot be reached. The reply's status is not examined: a refusal shows up as a
// byte count that differs from kBytes, which run() rejects. An empty auth leaves the header out.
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

// The endpoints and relays the benchmarks share. The relays differ in the gateway they forward to:
// the plain fake gateway, the TLS one, tinyproxy, or tunnel_end, which answers CONNECT and
// supplies the data itself.
struct World {
  Source source;
  Source tunnel_end{true};
  // Declared before the relays created on it, so on destruction their pointers here are released
  // before the runtime goes.
  std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::start());
  fake::FakeGateway gateway{};
  std::shared_ptr<securebrowser::Relay> relay;
  std::unique_ptr<test::Tinyproxy> tinyproxy;
  std::shared_ptr<securebrowser::Relay> relay_to_tinyproxy;
  std::shared_ptr<securebrowser::Relay> relay_alone;
  // The gateway speaking TLS with the test fixtures' certificate.
  fake::FakeGateway tls_gateway{{.cert_file = std::string(ZT_SOURCE_DIR) + "/tests/fake_tarsel/gateway-cert.pem",
                                 .key_file = std::string(ZT_SOURCE_DIR) + "/tests/fake_tarsel/gateway-key.pem"}};
  std::shared_ptr<securebrowser::Relay> relay_tls;

  World() {
    securebrowser::RelayOptions options;
    options.client_authorization = kClientAuth;
    relay = *securebrowser::Relay::create(*runtime, options);
    // Gateway credentials get an expiry one day (86400 s) ahead in Unix seconds, far longer than a
    // run should take.
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
    relay->set_gateway(securebrowser::Gateway{"127.0.0.1", gateway.port(), false,
                                              "Basic " + core::base64_encode("gw-user:gw-pass"), expires});
    relay_alone = *securebrowser::Relay::create(*runtime, options);
    securebrowser::RelayOptions tls_options = options;
    tls_options.ca_file = std::string(ZT_SOURCE_DIR) + "/tests/fake_tarsel/gateway-ca.pem";
    relay_tls = *securebrowser::Relay::create(*runtime, tls_options);
    relay_tls->set_gateway(securebrowser::Gateway{"localhost", tls_gateway.port(), true,
                                                  "Basic " + core::base64_encode("gw-user:gw-pass"), expires});
    relay_alone->set_gateway(securebrowser::Gateway{"127.0.0.1", tunnel_end.port(), false, "Basic eDp5", expires});
    // Without tinyproxy both pointers stay null, and the two benchmarks that need them check for
    // that and skip.
    if (test::Tinyproxy::installed()) {
      tinyproxy = std::make_unique<test::Tinyproxy>();
      relay_to_tinyproxy = *securebrowser::Relay::create(*runtime, options);
      // Takes the digits after the last colon, so a URL ending in ":8888" gives port 8888.
      const auto port = static_cast<std::uint16_t>(std::stoi(tinyproxy->url().substr(tinyproxy->url().rfind(':') + 1)));
      relay_to_tinyproxy->set_gateway(securebrowser::Gateway{"127.0.0.1", port, false, "Basic eDp5", expires});
    }
  }
};

// Built on the first call and then reused. The benchmarks call it ahead of their timed loop, so
// the set-up does not count as transfer time.
World& world() {
  static World w;
  return w;
}

// Runs one transfer per iteration and reports the byte total, from which the library derives
// bytes_per_second. A short or oversized transfer ends the benchmark with an error, so a broken
// path cannot pass for a fast one.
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

void BM_Relay_TlsGateway(benchmark::State& state) {
  auto& w = world();
  run(state, [&] { return through_proxy(w.relay_tls->port(), w.source.port(), kClientAuth); });
}

// A CONNECT straight to the tunnel end, the baseline of the relay alone.
void BM_TunnelEndDirect(benchmark::State& state) {
  auto& w = world();
  run(state, [&] { return through_proxy(w.tunnel_end.port(), w.source.port(), ""); });
}

// The source port only fills in the CONNECT line here; the bytes come from tunnel_end, which is
// this relay's gateway.
void BM_Relay_Alone(benchmark::State& state) {
  auto& w = world();
  run(state, [&] { return through_proxy(w.relay_alone->port(), w.source.port(), kClientAuth); });
}

// CPU time the runtime's threads (the relay's) have used so far, in ms.
double runtime_cpu_ms() {
  double total_ns = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + task->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    // Threads are picked by name prefix, so renaming the runtime's threads would make this sum
    // drop to zero.
    if (!name.starts_with("zelvane-rt")) continue;
    std::ifstream schedstat(dir + "/schedstat");
    // The first field of schedstat is the thread's time on the CPU in nanoseconds.
    double ns = 0;
    if (schedstat >> ns) total_ns += ns;
  }
  ::closedir(tasks);
  return total_ns / 1e6;
}

// Both sides of "relay alone" in turn: MiB/s of each and relay/direct, and
// the relay's CPU time per 16 MiB transfer.
void BM_RelayAloneBesideDirect(benchmark::State& state) {
  auto& w = world();
  using Clock = std::chrono::steady_clock;
  Clock::duration in_relay{}, in_direct{};
  std::int64_t rounds = 0;
  // The counter is cumulative, so the cost of this benchmark is the difference from this starting
  // value.
  const double cpu_before = runtime_cpu_ms();
  for (auto _ : state) {
    // Turn by turn, either side goes first.
    const auto timed = [&](bool relay, Clock::duration& into) {
      const auto start = Clock::now();
      const auto got = relay ? through_proxy(w.relay_alone->port(), w.source.port(), kClientAuth)
                             : through_proxy(w.tunnel_end.port(), w.source.port(), "");
      into += Clock::now() - start;
      return got;
    };
    // Even rounds start with the direct side and odd ones with the relay; the second argument of
    // each call below must follow the same choice, or time would be booked to the wrong side.
    const bool relay_first = rounds % 2 == 1;
    const auto first = timed(relay_first, relay_first ? in_relay : in_direct);
    const auto second = timed(!relay_first, relay_first ? in_direct : in_relay);
    if (first != kBytes || second != kBytes) return state.SkipWithError("short transfer");
    ++rounds;
  }
  const auto rate = [&](Clock::duration d) {
    // Each round moves 16 MiB per side, so 10 rounds taking 0.2 s on one side give 160 / 0.2 = 800
    // MiB/s.
    return static_cast<double>(rounds) * kBytes / 1048576.0 / std::chrono::duration<double>(d).count();
  };
  state.counters["relay_MiB/s"] = rate(in_relay);
  state.counters["direct_MiB/s"] = rate(in_direct);
  state.counters["relay/direct"] = rate(in_relay) / rate(in_direct);
  if (rounds > 0) state.counters["relay_cpu_ms"] = (runtime_cpu_ms() - cpu_before) / static_cast<double>(rounds);
}

// Real time matters because much of the work happens on other threads; rates based on the
// benchmark thread's own CPU time would leave that out.
BENCHMARK(BM_Direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinyproxy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FakeGatewayAlone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay_FakeGateway)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay_TinyproxyGateway)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay_TlsGateway)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelEndDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Relay_Alone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayAloneBesideDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's bytes per second for the closing table.
class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual console output; the loop below only gathers figures.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median (reported last) is the figure.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      // Cuts suffixes such as "/real_time", which UseRealTime adds, so the key matches the plain
      // function names print_comparison looks up.
      name = name.substr(0, name.find('/'));
      rates[name] = it->second.value / 1048576.0;
    }
  }
  std::map<std::string, double> rates;
};

// Prints throughput with and without the relay (or TLS) for fixed pairs; 1500 against 3000 MiB/s
// shows as 0.50. The names must match the benchmark functions exactly.
void print_comparison(const std::map<std::string, double>& rates) {
  auto rate = [&](const char* name) {
    auto it = rates.find(name);
    return it == rates.end() ? 0.0 : it->second;
  };
  std::printf("\n%-40s %12s %12s %8s\n", "with relay / without relay", "with MiB/s", "without MiB/s", "ratio");
  const struct {
    const char* label;
    const char* with;
    const char* without;
  } pairs[] = {
      {"relay + fake gateway / fake gateway", "BM_Relay_FakeGateway", "BM_FakeGatewayAlone"},
      {"relay + tinyproxy / tinyproxy", "BM_Relay_TinyproxyGateway", "BM_Tinyproxy"},
      {"relay alone / CONNECT to the source", "BM_Relay_Alone", "BM_TunnelEndDirect"},
      {"relay + fake gateway / direct", "BM_Relay_FakeGateway", "BM_Direct"},
      {"relay + TLS gateway / + plain gateway", "BM_Relay_TlsGateway", "BM_Relay_FakeGateway"},
  };
  for (const auto& p : pairs) {
    const double with = rate(p.with), without = rate(p.without);
    // A benchmark that was filtered out, skipped or failed has no rate and reads as 0, so its
    // pairs are left out, which also avoids dividing by zero.
    if (with <= 0 || without <= 0) continue;
    std::printf("%-40s %12.0f %12.0f %8.2f\n", p.label, with, without, with / without);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left over is a mistake and stops
  // the run before any measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_comparison(reporter.rates);
  benchmark::Shutdown();
  return 0;
}
