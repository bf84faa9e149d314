#include "securebrowser/relay/relay.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "core/log.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "securebrowser/relay/relay_head.hpp"

namespace zelvane::securebrowser {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPermits = 256;
constexpr auto kStepLimit = 15s;
// Tunnel copies move up to this much per read. Left uninitialised so an idle
// tunnel commits no more pages than its reads have filled.
constexpr std::size_t kCopyBuffer = 262144;
// What a plain tunnel's pipe asks to hold once a direction has carried
// kBulk bytes; the kernel may grant less.
constexpr int kPipeSize = 1 << 20;
constexpr std::size_t kBulk = 1 << 20;
// A direction moves at most this much before handing its strand over.
constexpr std::size_t kBytesPerTurn = 4 << 20;

constexpr auto token = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<ssl::context> relay_tls_config(const std::optional<std::filesystem::path>& ca_file) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    if (ca_file) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
      for (const auto& der : net::load_ca_file(ca_file->string())) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
          X509_STORE_add_cert(store, cert);
          X509_free(cert);
        }
      }
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    log::warn(log::target::sb, "TLS yapılandırılamadı: {}", e.what());
    return nullptr;
  }
}

std::int64_t wall_seconds(const core::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
}

}  // namespace

struct Relay::Shared {
  Shared(asio::io_context& context, RelayOptions opts)
      : io(context), options(std::move(opts)), acceptor(asio::make_strand(context)) {}

  asio::io_context& io;
  RelayOptions options;
  std::shared_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  mutable std::shared_mutex gateway_mu;  // the gateway slot and the end counter
  std::optional<Gateway> gateway;
  std::uint64_t end_count = 0;

  std::mutex wake_mu;
  std::map<std::uint64_t, std::function<void()>> wakers;
  std::uint64_t next_waker = 0;
  std::atomic<std::size_t> active{0};

  std::uint64_t end_count_now() const {
    std::shared_lock lock(gateway_mu);
    return end_count;
  }
};

namespace {

using Shared = Relay::Shared;

// One proxy connection: the browser's socket, the gateway's (plain or TLS),
// and the timers that bound each step and wake the tunnel.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Shared> s, tcp::socket socket)
      : shared(std::move(s)),
        strand(socket.get_executor()),
        browser(std::move(socket)),
        gateway_socket(strand),
        deadline(strand),
        wake(strand) {}
  ~Conn() {
    {
      std::lock_guard lock(shared->wake_mu);
      shared->wakers.erase(waker_id);
    }
    for (const int fd : tunnel_fd)
      if (fd >= 0) ::close(fd);
    shared->active.fetch_sub(1);
  }

  std::shared_ptr<Shared> shared;
  asio::any_io_executor strand;
  tcp::socket browser;
  tcp::socket gateway_socket;
  std::optional<ssl::stream<tcp::socket&>> tls;
  asio::steady_timer deadline;
  asio::steady_timer wake;
  std::uint64_t waker_id = 0;
  std::uint64_t seen_end = 0;
  std::optional<Gateway> gateway;
  int pumps_left = 0;
  bool failed = false;
  std::uint64_t deadline_gen = 0;
  // A plain tunnel's pumps own its sockets' descriptors (browser, gateway),
  // each direction with the wait it may have in progress.
  int tunnel_fd[2] = {-1, -1};
  std::optional<asio::posix::stream_descriptor> pump_wait[2];

  void close_all() {
    boost::system::error_code ec;
    browser.close(ec);
    gateway_socket.close(ec);
    // A wait in progress completes as aborted and finds its descriptor gone.
    for (auto& wait : pump_wait)
      if (wait) wait->close(ec);
    for (int& fd : tunnel_fd) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  // Closes both sockets when the step has not finished within the limit.
  void arm_deadline() {
    const auto gen = ++deadline_gen;
    deadline.expires_after(kStepLimit);
    deadline.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (!ec && self->deadline_gen == gen) self->close_all();
    });
  }
  void disarm_deadline() {
    ++deadline_gen;
    deadline.cancel();
  }
  bool ended() const { return shared->end_count_now() != seen_end; }
};

asio::awaitable<void> write_reply(Conn& c, const RelayReply& reply) {
  const std::string bytes = relay_reply_bytes(reply);
  c.arm_deadline();
  co_await asio::async_write(c.browser, asio::buffer(bytes), token);
  c.disarm_deadline();
  boost::system::error_code ec;
  c.browser.shutdown(tcp::socket::shutdown_send, ec);
  c.close_all();
}

// Collects the request head; none on end of stream, error, time-out or a
// head too long without its end.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> read_head(Conn& c) {
  std::string buf;
  char chunk[kRelayReadChunk];
  c.arm_deadline();
  for (;;) {
    auto [ec, n] = co_await c.browser.async_read_some(asio::buffer(chunk), token);
    if (ec || n == 0) break;
    const std::size_t before = buf.size();
    buf.append(chunk, n);
    if (auto end = find_head_end(buf, before); end != std::string::npos) {
      c.disarm_deadline();
      co_return std::pair{buf.substr(0, end), buf.substr(end)};
    }
    if (buf.size() > kRelayHeadLimit) break;
  }
  c.disarm_deadline();
  co_return std::nullopt;
}

template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Conn> c, From& from, To& to, tcp::socket& to_socket) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kCopyBuffer), token);
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.get(), n), token);
      if (wec) {
        c->failed = true;
        break;
      }
    }
    if (ec) {
      if (ec != asio::error::eof && ec != ssl::error::stream_truncated) c->failed = true;
      break;
    }
  }
  // This side has finished sending: so does its counterpart's sending direction.
  boost::system::error_code sec;
  to_socket.shutdown(tcp::socket::shutdown_send, sec);
  if (--c->pumps_left == 0 || c->failed) c->wake.cancel();
}

// A pipe between the two sockets of one direction: splice moves page
// references through it instead of copying every byte in and out of the
// relay. Owned by the pump's frame, so every way out closes it.
class SplicePipe {
 public:
  SplicePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
    const int size = ::fcntl(write_end_, F_GETPIPE_SZ);
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  ~SplicePipe() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // Past the user's pipe allowance the kernel hands out pipes of a page or
  // two, which would take more calls per byte than the copy loop.
  explicit operator bool() const { return read_end_ >= 0 && capacity_ >= kMinPipe; }
  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }
  std::size_t capacity() const { return capacity_; }

  // Idle and light tunnels keep the default size, which is all of the
  // user's pipe allowance they take; a direction carrying a bulk transfer
  // asks once for more. Refused past the allowance, the pipe keeps its size.
  void grow_once() {
    if (grown_) return;
    grown_ = true;
    if (const int granted = ::fcntl(write_end_, F_SETPIPE_SZ, kPipeSize); granted > 0)
      capacity_ = static_cast<std::size_t>(granted);
  }

 private:
  static constexpr std::size_t kMinPipe = 65536;
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t capacity_ = 0;
  bool grown_ = false;
};

// Splice into a socket has no MSG_NOSIGNAL: a peer gone away would raise
// SIGPIPE and end the whole program. The signal is held back on this thread
// for the call and a SIGPIPE it caused is taken off again, so the caller sees
// only EPIPE, as with send.
ssize_t splice_to_socket(int pipe_read_end, int socket, std::size_t len) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t n = ::splice(pipe_read_end, nullptr, socket, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int error = errno;
  if (!sigismember(&before, SIGPIPE)) {
    sigset_t pending;
    if (n < 0 && error == EPIPE && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      int taken = 0;
      ::sigwait(&pipe_signal, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  errno = error;
  return n;
}

// A plain tunnel's sockets stay out of the event loop while bytes flow:
// registered, every packet arriving woke one of its threads for nothing,
// which cost the relay a quarter of its time. A pump that would block
// registers a duplicate of the socket for that one wait. Registering reports
// the readiness the socket already has, so readiness that came between the
// call that would block and the wait is not missed. False when the wait
// failed or the tunnel is being torn down.
asio::awaitable<bool> wait_ready(Conn& c, int direction, int fd, asio::posix::descriptor_base::wait_type what) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) co_return false;
  auto& wait = c.pump_wait[direction];
  boost::system::error_code ec;
  wait.emplace(c.strand);
  wait->assign(dup, ec);
  if (ec) {
    ::close(dup);
    wait.reset();
    co_return false;
  }
  std::tie(ec) = co_await wait->async_wait(what, token);
  boost::system::error_code ignored;
  wait->close(ignored);
  wait.reset();
  co_return !ec && c.tunnel_fd[0] >= 0 && c.tunnel_fd[1] >= 0;
}

enum class Spliced { finished, failed, idle, unsupported };

// Moves one direction of a plain tunnel with splice until the sender's end of
// stream has been written out, or until the sender has nothing more for now
// and the pipe is empty (idle: the pipe goes with it). Unsupported when the
// kernel will not splice these sockets; the bytes already taken are written
// first, so the copy loop can carry on from there.
asio::awaitable<Spliced> splice_through(std::shared_ptr<Conn> c, int direction) {
  SplicePipe pipe;
  if (!pipe) co_return Spliced::unsupported;
  const int& from = c->tunnel_fd[direction];
  const int& to = c->tunnel_fd[1 - direction];
  std::size_t held = 0;  // in the pipe, not yet written
  std::size_t moved = 0;
  std::size_t this_turn = 0;
  bool eof = false;
  // Left only when the kernel will not splice; every other end returns.
  for (;;) {
    // Closed while this side was handed over: the tunnel is ending.
    if (from < 0 || to < 0) co_return Spliced::failed;
    bool read_blocked = false;
    bool write_blocked = false;
    if (!eof) {
      const ssize_t n =
          ::splice(from, nullptr, pipe.write_end(), nullptr, pipe.capacity(), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held += static_cast<std::size_t>(n);
        moved += static_cast<std::size_t>(n);
        if (moved >= kBulk) pipe.grow_once();
      } else if (n == 0) {
        eof = true;
      } else if (errno == EAGAIN) {
        read_blocked = true;
      } else if (errno == EINVAL || errno == ENOSYS) {
        break;
      } else if (errno != EINTR) {
        co_return Spliced::failed;
      }
    }
    if (held > 0) {
      const ssize_t n = splice_to_socket(pipe.read_end(), to, held);
      if (n > 0) {
        held -= static_cast<std::size_t>(n);
        this_turn += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        write_blocked = true;
      } else if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        break;
      } else if (n < 0 && errno != EINTR) {
        co_return Spliced::failed;
      }
    }
    if (eof && held == 0) co_return Spliced::finished;
    if (write_blocked) {
      this_turn = 0;
      if (!co_await wait_ready(*c, direction, to, asio::posix::descriptor_base::wait_write))
        co_return Spliced::failed;
    } else if (read_blocked && held == 0) {
      co_return Spliced::idle;
    } else if (this_turn >= kBytesPerTurn) {
      this_turn = 0;
      co_await asio::post(c->strand, asio::use_awaitable);
    }
  }
  // The copy loop takes over: what the pipe holds goes out first, in order.
  if (held > 0) {
    auto buf = std::make_unique_for_overwrite<char[]>(held);
    std::size_t got = 0;
    while (got < held) {
      const ssize_t n = ::read(pipe.read_end(), buf.get() + got, held - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return Spliced::failed;
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t done = 0; done < held;) {
      if (to < 0) co_return Spliced::failed;
      const ssize_t n = ::send(to, buf.get() + done, held - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        if (!co_await wait_ready(*c, direction, to, asio::posix::descriptor_base::wait_write))
          co_return Spliced::failed;
      } else if (!(n < 0 && errno == EINTR)) {
        co_return Spliced::failed;
      }
    }
  }
  co_return eof ? Spliced::finished : Spliced::unsupported;
}

// Plain tunnels read and write straight away while the sockets are ready and
// only wait when one would block: a completion per chunk costs more than the
// copy itself. A read that brings kSpliceFrom bytes or more shows a bulk
// transfer under way, which then goes through a pipe with splice until the
// sender pauses; an idle or chatty tunnel holds no pipe. The strand is
// handed over now and then so the other direction and the wake timer are
// not starved.
asio::awaitable<void> pump_plain(std::shared_ptr<Conn> c, int direction) {
  constexpr std::size_t kSpliceFrom = 65536;
  constexpr int kChunksPerTurn = 16;
  const int& from = c->tunnel_fd[direction];
  const int& to = c->tunnel_fd[1 - direction];
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  bool failed = false;
  bool eof = false;
  bool can_splice = true;
  int chunks = 0;
  while (!failed && !eof) {
    if (from < 0 || to < 0) {
      failed = true;
      break;
    }
    const ssize_t n = ::recv(from, buf.get(), kCopyBuffer, 0);
    if (n < 0 && errno == EAGAIN) {
      chunks = 0;
      failed = !co_await wait_ready(*c, direction, from, asio::posix::descriptor_base::wait_read);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    eof = n == 0;
    for (std::size_t done = 0; !failed && done < static_cast<std::size_t>(n);) {
      const ssize_t m = to < 0 ? -1 : ::send(to, buf.get() + done, static_cast<std::size_t>(n) - done, MSG_NOSIGNAL);
      if (m > 0) {
        done += static_cast<std::size_t>(m);
      } else if (m < 0 && to >= 0 && errno == EAGAIN) {
        chunks = 0;
        failed = !co_await wait_ready(*c, direction, to, asio::posix::descriptor_base::wait_write);
      } else if (!(m < 0 && to >= 0 && errno == EINTR)) {
        failed = true;
      }
    }
    if (!failed && !eof && can_splice && static_cast<std::size_t>(n) >= kSpliceFrom) {
      switch (co_await splice_through(c, direction)) {
        case Spliced::finished:
          eof = true;
          break;
        case Spliced::failed:
          failed = true;
          break;
        case Spliced::idle:
          break;
        case Spliced::unsupported:
          can_splice = false;
          break;
      }
      chunks = 0;
      continue;
    }
    if (!failed && ++chunks >= kChunksPerTurn) {
      chunks = 0;
      co_await asio::post(c->strand, asio::use_awaitable);
    }
  }
  if (failed) c->failed = true;
  if (to >= 0) ::shutdown(to, SHUT_WR);
  if (--c->pumps_left == 0 || c->failed) c->wake.cancel();
}

asio::awaitable<void> tunnel(std::shared_ptr<Conn> c) {
  c->pumps_left = 2;
  if (c->tls) {
    asio::co_spawn(c->strand, pump(c, c->browser, *c->tls, c->gateway_socket), asio::detached);
    asio::co_spawn(c->strand, pump(c, *c->tls, c->browser, c->browser), asio::detached);
  } else {
    boost::system::error_code ec;
    c->tunnel_fd[0] = c->browser.release(ec);
    c->tunnel_fd[1] = c->gateway_socket.release(ec);
    for (const int fd : c->tunnel_fd)
      if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        c->close_all();
        co_return;
      }
    asio::co_spawn(c->strand, pump_plain(c, 0), asio::detached);
    asio::co_spawn(c->strand, pump_plain(c, 1), asio::detached);
  }
  const core::Clock& clock = *c->shared->options.clock;
  for (;;) {
    if (c->pumps_left == 0 || c->failed || c->ended()) break;
    const auto left = c->gateway->expires_at - wall_seconds(clock);
    if (left <= 0) break;  // the credentials have run out
    c->wake.expires_after(std::chrono::seconds(std::min<std::int64_t>(left, 3600)));
    co_await c->wake.async_wait(token);
  }
  c->close_all();
}

asio::awaitable<void> connect_gateway(Conn& c, const Gateway& g) {
  boost::system::error_code ec;
  c.arm_deadline();
  auto address = asio::ip::make_address(g.host, ec);
  if (!ec) {
    std::tie(ec) = co_await c.gateway_socket.async_connect(tcp::endpoint(address, g.port), token);
  } else {
    tcp::resolver resolver(c.strand);
    auto [rec, results] = co_await resolver.async_resolve(g.host, std::to_string(g.port), token);
    ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(c.gateway_socket, results, token);
  }
  c.disarm_deadline();
  if (ec || !c.browser.is_open()) {
    boost::system::error_code ignored;
    c.gateway_socket.close(ignored);
  }
}

asio::awaitable<void> relay_connection(std::shared_ptr<Conn> c) {
  boost::system::error_code ec;
  c->browser.set_option(tcp::no_delay(true), ec);
  auto head = co_await read_head(*c);
  if (!head) {
    c->close_all();
    co_return;
  }
  auto& [head_bytes, body_start] = *head;
  const Shared& s = *c->shared;

  // Only our own web views know the secret; anything else learns nothing more.
  if (!client_authorized(head_bytes, s.options.client_authorization)) {
    co_await write_reply(*c, relay_reply::proxy_auth);
    co_return;
  }
  if (!c->gateway || c->ended() || wall_seconds(*s.options.clock) >= c->gateway->expires_at) {
    co_await write_reply(*c, relay_reply::session_ended);
    co_return;
  }
  const Gateway& g = *c->gateway;
  auto out = build_gateway_head(head_bytes, g.authorization);
  if (!out) {
    co_await write_reply(*c, out.error());
    co_return;
  }

  co_await connect_gateway(*c, g);
  if (!c->gateway_socket.is_open()) {
    co_await write_reply(*c, relay_reply::unreachable);
    co_return;
  }
  c->gateway_socket.set_option(tcp::no_delay(true), ec);
  // A connection accepted before the session ended never opens its tunnel.
  if (c->ended()) {
    co_await write_reply(*c, relay_reply::session_ended);
    co_return;
  }

  if (g.tls) {
    if (!s.tls) {
      co_await write_reply(*c, relay_reply::tls_unavailable);
      co_return;
    }
    if (!is_tls_server_name(g.host)) {
      co_await write_reply(*c, relay_reply::bad_gateway_name);
      co_return;
    }
    c->tls.emplace(c->gateway_socket, *s.tls);
    boost::system::error_code ip_ec;
    (void)asio::ip::make_address(g.host, ip_ec);
    if (ip_ec) SSL_set_tlsext_host_name(c->tls->native_handle(), g.host.c_str());
    c->tls->set_verify_callback(ssl::host_name_verification(g.host));
    c->arm_deadline();
    auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, token);
    c->disarm_deadline();
    if (hec || !c->gateway_socket.is_open()) {
      co_await write_reply(*c, relay_reply::tls_failed);
      co_return;
    }
  }

  std::array<asio::const_buffer, 2> first{asio::buffer(out->bytes), asio::buffer(body_start)};
  c->arm_deadline();
  auto [wec, n] = c->tls ? co_await asio::async_write(*c->tls, first, token)
                         : co_await asio::async_write(c->gateway_socket, first, token);
  c->disarm_deadline();
  if (wec) {
    c->close_all();
    co_return;
  }
  co_await tunnel(c);
}

bool peer_allowed(const Shared& s, const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return false;
  const auto local = socket.local_endpoint(ec);
  if (ec) return false;
  if (!remote.address().is_loopback()) return false;
  if (!s.options.check_peer_user) return true;
  if (!remote.address().is_v4() || !local.address().is_v4()) return false;
  const auto peer = htonl(remote.address().to_v4().to_uint());
  const auto ours = htonl(local.address().to_v4().to_uint());
  const auto uid = tcp_peer_uid(peer, remote.port(), ours, local.port());
  return uid && *uid == ::getuid();
}

// The browser's side of the relay never leaves this machine, so there is no
// congestion to control on it. A pacing algorithm chosen system-wide (BBR)
// still spaces out the relay's sends while it estimates a bandwidth, which
// held a fresh tunnel well below what the same transfer gets without the
// relay. Reno is built into every kernel and always allowed; if the kernel
// refuses it anyway, the system's choice stays.
void pace_freely(tcp::socket& socket) {
  static constexpr char kReno[] = "reno";
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> s) {
  for (;;) {
    auto strand = asio::make_strand(s->io);
    auto [ec, accepted] = co_await s->acceptor.async_accept(strand, token);
    tcp::socket socket(std::move(accepted));
    if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(s->acceptor.get_executor(), 50ms);
      co_await pause.async_wait(token);
      continue;
    }
    boost::system::error_code ignored;
    if (!peer_allowed(*s, socket)) {
      socket.close(ignored);
      continue;
    }
    pace_freely(socket);
    if (s->active.fetch_add(1) >= kPermits) {
      s->active.fetch_sub(1);
      socket.close(ignored);
      continue;
    }
    auto c = std::make_shared<Conn>(s, std::move(socket));
    {
      // The gateway and the end counter are read together: this connection
      // belongs to the session that was current when it was accepted.
      std::shared_lock lock(s->gateway_mu);
      c->gateway = s->gateway;
      c->seen_end = s->end_count;
    }
    {
      std::lock_guard lock(s->wake_mu);
      c->waker_id = ++s->next_waker;
      std::weak_ptr<Conn> weak = c;
      s->wakers.emplace(c->waker_id, [weak, strand = c->strand] {
        asio::post(strand, [weak] {
          if (auto conn = weak.lock()) {
            conn->wake.cancel();
            // Not yet tunnelling: its next check sees the end; a step in
            // progress is cut short.
            if (conn->pumps_left == 0) conn->close_all();
          }
        });
      });
    }
    asio::co_spawn(c->strand, relay_connection(c), asio::detached);
  }
}

}  // namespace

namespace {

// The kernel's socket diagnostics look the one socket up by its addresses;
// none when they cannot be asked or know no such socket.
std::optional<unsigned> diag_peer_uid(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                                      std::uint16_t our_port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(peer_port);
  ask.req.id.idiag_dport = htons(our_port);
  ask.req.id.idiag_src[0] = peer_addr;
  ask.req.id.idiag_dst[0] = our_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<unsigned> uid;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    // The answer is queued before sendto returns: never wait for it.
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    if (n > 0 && NLMSG_OK(head, static_cast<unsigned>(n)) && head->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
      if (msg->id.idiag_src[0] == peer_addr && msg->id.idiag_sport == htons(peer_port) &&
          msg->id.idiag_dst[0] == our_addr && msg->id.idiag_dport == htons(our_port))
        uid = msg->idiag_uid;
    }
  }
  ::close(fd);
  return uid;
}

}  // namespace

std::optional<unsigned> tcp_peer_uid(std::uint32_t peer_addr, std::uint16_t peer_port, std::uint32_t our_addr,
                                     std::uint16_t our_port) {
  // Reading /proc/net/tcp walks every socket of the system and took
  // milliseconds per accepted connection; the lookup by address does not.
  if (auto uid = diag_peer_uid(peer_addr, peer_port, our_addr, our_port)) return uid;
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
    auto parse = [](const std::string& text, std::uint32_t& addr, std::uint16_t& port) {
      auto colon = text.find(':');
      if (colon != 8) return false;
      try {
        // The kernel prints the address as the 32-bit word in host order.
        const auto word = static_cast<std::uint32_t>(std::stoul(text.substr(0, 8), nullptr, 16));
        addr = word;
        port = static_cast<std::uint16_t>(std::stoul(text.substr(9), nullptr, 16));
      } catch (...) {
        return false;
      }
      return true;
    };
    std::uint32_t la = 0, ra = 0;
    std::uint16_t lp = 0, rp = 0;
    if (!parse(local, la, lp) || !parse(remote, ra, rp)) continue;
    // The printed word is the in-memory s_addr read as a host-order integer.
    if (la == peer_addr && lp == peer_port && ra == our_addr && rp == our_port) {
      try {
        return static_cast<unsigned>(std::stoul(uid));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

core::Result<std::shared_ptr<Relay>> Relay::create(runtime::Runtime& runtime, RelayOptions options) {
  auto tls = relay_tls_config(options.ca_file);
  auto shared = std::make_shared<Shared>(runtime.io(), std::move(options));
  shared->tls = std::move(tls);
  boost::system::error_code ec;
  auto& acceptor = shared->acceptor;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) shared->port = acceptor.local_endpoint(ec).port();
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return core::fail(ec.message());
  }
  asio::co_spawn(acceptor.get_executor(), accept_loop(shared), asio::detached);
  log::info(log::target::sb, "aktarıcı 127.0.0.1:{} üzerinde", shared->port);
  return std::shared_ptr<Relay>(new Relay(std::move(shared)));
}

Relay::Relay(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Relay::~Relay() {
  // The process's relay lives until the end; tests' relays stop here.
  end_tunnels();
  asio::post(shared_->acceptor.get_executor(), [s = shared_] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
  });
}

std::uint16_t Relay::port() const noexcept { return shared_->port; }

void Relay::set_gateway(std::optional<Gateway> gateway) {
  std::unique_lock lock(shared_->gateway_mu);
  shared_->gateway = std::move(gateway);
}

std::optional<Gateway> Relay::gateway() const {
  std::shared_lock lock(shared_->gateway_mu);
  return shared_->gateway;
}

void Relay::end_tunnels() {
  {
    std::unique_lock lock(shared_->gateway_mu);
    ++shared_->end_count;
  }
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(shared_->wake_mu);
    for (const auto& [id, fn] : shared_->wakers) wake.push_back(fn);
  }
  for (auto& fn : wake) fn();
}

std::size_t Relay::active_connections() const { return shared_->active.load(); }

}  // namespace zelvane::securebrowser
