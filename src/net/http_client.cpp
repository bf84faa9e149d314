#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/url.hpp"
#include "net/pac_handle.hpp"
#include "net/proxy_choice.hpp"
#include "net/read_wait.hpp"
#include "net/http_loop.hpp"
#include "zelvane/version.hpp"

namespace zelvane::net {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct LoopWatch;

struct Transfer {
  CURL* easy = nullptr;
  HttpRequest request;
  HttpClient::Callback done;
  std::shared_ptr<std::atomic<bool>> cancelled;
  ProxyRoute route;
  bool route_decided = false;  // by the PAC answer
  HttpResponse response;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool receiver_aborted = false;
  int head_status = 0;          // status of the response head being read
  bool head_done = false;       // that head has ended (its blank line came)
  bool too_large = false;       // a success's body passed max_body
  bool error_body_cut = false;  // a failure's body was cut off at its excerpt
  // The read time-out, which bytes moving either way restart.
  ReadWait wait;
  curl_off_t uploaded = 0;
  // Set while the answer is awaited on the sender's event loop.
  std::shared_ptr<LoopWatch> watch;
  ~Transfer() { curl_slist_free_all(headers); }

  bool failure_status() const { return head_status < 200 || head_status > 299; }
  void touch() {
    wait.touch();
    ++moved;
  }
  std::uint64_t moved = 0;  // header lines and body chunks received
  // When a loop's thread sent it: how long its answer took decides whether
  // the next one is looked for on the sender's thread.
  std::chrono::steady_clock::time_point sent_at{};
};

std::size_t on_write(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->touch();
  if (t->request.on_data) {
    bool keep = false;
    try {
      keep = t->request.on_data(std::string_view(ptr, len));
    } catch (...) {
    }
    if (!keep) {
      t->receiver_aborted = true;
      return 0;
    }
    return len;
  }
  if (t->failure_status()) {
    // Only a short excerpt of a failure's body is ever used: keep 64 KiB and
    // stop reading there, so that an endless failure body cannot hold the
    // request open for ever; the answer is delivered with what was kept.
    const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, t->response.body.size());
    if (len <= room) {
      t->response.body.append(ptr, len);
      return len;
    }
    t->response.body.append(ptr, room);
    t->error_body_cut = true;
    return 0;
  }
  if (t->response.body.size() + len > t->request.max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(ptr, len);
  return len;
}

int status_of_head(std::string_view line) {
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t n = 0;
  bool any = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::numeric_limits<std::uint64_t>::max();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return n;
}

// A declared length over the bound fails the request before any of the body
// is read.
bool declared_too_large(const Transfer& t) {
  // A HEAD answer states the length of a body it does not carry.
  if (t.request.on_data || t.request.method == "HEAD" || t.failure_status()) return false;
  const auto length = t.response.header("Content-Length");
  if (!length) return false;
  const auto n = parse_length(*length);
  return n && *n > t.request.max_body;
}

std::size_t on_header(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  std::string_view line(ptr, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response head (after 100, a proxy CONNECT, …)
    t->head_status = status_of_head(line);
    t->head_done = false;
    return size * n;
  }
  if (line.empty()) {
    t->head_done = t->head_status >= 200;
    if (declared_too_large(*t)) {
      t->too_large = true;
      return 0;
    }
    return size * n;
  }
  t->response.add_header_line(line);
  return size * n;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->request.body_source(buf, size * n);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

// libcurl calls this at least once a second while a transfer runs, so it also
// serves as the read time-out.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled->load(std::memory_order_relaxed)) return 1;
  // Uploaded bytes count as life too: the server reads while we send.
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->touch();
  } else if (t->wait.run_out()) {
    return 1;
  }
  if (t->request.on_progress) {
    try {
      t->request.on_progress(static_cast<std::uint64_t>(dlnow),
                             dltotal > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(dltotal))
                                         : std::nullopt);
    } catch (...) {
    }
  }
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<std::vector<X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *roots) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // a certificate that is already present is fine
  return CURLE_OK;
}

struct LoopDriver {
  virtual void loop_turn(LoopWatch& watch) = 0;

 protected:
  ~LoopDriver() = default;
};

// Waits on the sender's event loop for a transfer's socket to turn readable.
// It watches a duplicate of curl's descriptor: the loop then holds its own,
// which curl closing the connection or reusing the number cannot disturb.
// The wait peeks, so an answer that came before the wait was set is seen at
// once and none of it is taken from curl.
struct LoopWatch : std::enable_shared_from_this<LoopWatch> {
  explicit LoopWatch(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
  ~LoopWatch() { close(); }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  bool open(curl_socket_t s) {
    const int fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    boost::system::error_code ec;
    std::lock_guard lock(mu);
    // Only received from, never connected or named: the family is moot.
    sock.emplace(executor);
    sock->assign(boost::asio::generic::stream_protocol(AF_INET, 0), fd, ec);
    if (!ec) {
      watched = s;
      return true;
    }
    sock.reset();
    ::close(fd);
    return false;
  }

  void arm(std::shared_ptr<LoopDriver> driver) {
    std::lock_guard lock(mu);
    if (!sock) return;
    sock->async_receive(boost::asio::buffer(&peeked, 1), boost::asio::socket_base::message_peek,
                        [self = shared_from_this(), driver = std::move(driver)](const boost::system::error_code&,
                                                                                 std::size_t) {
                          if (self->is_open()) driver->loop_turn(*self);
                        });
  }

  bool is_open() {
    std::lock_guard lock(mu);
    return sock.has_value();
  }

  // On the loop: the socket object must go before its event loop does.
  void close() {
    std::lock_guard lock(mu);
    if (!sock) return;
    boost::system::error_code ec;
    const int fd = sock->release(ec);
    if (ec) sock->close(ec);
    else ::close(fd);
    sock.reset();
  }

  void close_later() { boost::asio::post(executor, [self = shared_from_this()] { self->close(); }); }

  const boost::asio::any_io_executor executor;
  curl_socket_t watched = CURL_SOCKET_BAD;

 private:
  std::mutex mu;
  std::optional<boost::asio::generic::stream_protocol::socket> sock;
  char peeked = 0;
};

// Where a blocking request's answer lands: as a rule on the caller's own
// thread, which drives the request itself, and then without a system call
// (std::promise pays a futex wake-up for every answer, waiter or not); on the
// transfer thread only after a hand-over, when the caller sleeps on `filled`.
struct BlockingAnswer {
  std::mutex mu;
  std::condition_variable filled;
  std::optional<HttpResult> result;
  std::atomic<bool> ready{false};

  void fill(HttpResult r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result.emplace(std::move(r));
      ready.store(true, std::memory_order_release);
    }
    filled.notify_one();  // no system call when the caller does not sleep
  }

  HttpResult take() {
    std::unique_lock lock(mu);
    filled.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }
};

// The request's callback holds this: a request dropped without an answer
// still wakes its caller instead of leaving it asleep for ever.
struct AnswerSender {
  explicit AnswerSender(std::shared_ptr<BlockingAnswer> a) : answer(std::move(a)) {}
  ~AnswerSender() {
    if (!answer->ready.load(std::memory_order_acquire))
      answer->fill(std::unexpected(TransportError{"client closed"}));
  }
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  const std::shared_ptr<BlockingAnswer> answer;
};

// The watch whose wait has just ended on this thread.
thread_local LoopWatch* tl_turning_watch = nullptr;

// What a loop thread is doing for the client, which decides how the answers
// of transfers started from a loop are handed to their callbacks.
enum class LoopStage { none, starting, turning };
thread_local LoopStage tl_loop_stage = LoopStage::none;
// Answers got during a loop turn, handed over once the turn has let go of
// the multi: their callbacks may go on at once on this thread (and send the
// next request).
thread_local std::vector<std::function<void()>> tl_turn_answers;

class CurlClient final : public HttpClient {
 public:
  CurlClient(ClientSettings settings, std::vector<X509Ptr> roots)
      : core_(std::make_shared<Core>(std::move(settings), std::move(roots))) {
    core_->start();
  }
  ~CurlClient() override { core_->stop(); }

  RequestHandle send(HttpRequest request, Callback done) override {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    t->cancelled = std::make_shared<std::atomic<bool>>(false);
    RequestHandle handle(t->cancelled);
    core_->submit(std::move(t));
    return handle;
  }

  HttpResult send_blocking_here(HttpRequest request) {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    auto answer = std::make_shared<BlockingAnswer>();
    t->done = [sender = std::make_shared<AnswerSender>(answer)](HttpResult r) { sender->answer->fill(std::move(r)); };
    t->cancelled = std::make_shared<std::atomic<bool>>(false);
    core_->run_blocking(std::move(t), *answer);
    return answer->take();
  }

  void send_on_loop(HttpRequest request, Callback done, const boost::asio::any_io_executor& loop) {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->done = [loop, done = std::move(done)](HttpResult r) {
      switch (tl_loop_stage) {
        case LoopStage::starting:  // inside the sender's own call: later, on its loop
          boost::asio::defer(loop, [done, r = std::move(r)]() mutable { done(std::move(r)); });
          return;
        case LoopStage::turning:
          tl_turn_answers.emplace_back([done, r = std::move(r)]() mutable { done(std::move(r)); });
          return;
        case LoopStage::none:
          done(std::move(r));
          return;
      }
    };
    t->cancelled = std::make_shared<std::atomic<bool>>(false);
    if (!core_->start_on_loop(t, loop)) core_->submit(std::move(t));
  }

  const ClientSettings& settings() const override { return core_->settings; }

 private:
  // Owned jointly by the client and its transfer thread, so a client dropped
  // inside one of its own callbacks never joins the thread it runs on.
  struct Core final : LoopDriver, std::enable_shared_from_this<Core> {
    ClientSettings settings;
    ProxyRules rules;
    std::vector<X509Ptr> roots;
    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex mu;  // incoming and stopping
    std::condition_variable work;  // the transfer thread waits here while idle
    std::deque<std::shared_ptr<Transfer>> incoming;
    bool stopping = false;
    // The driver waits in curl_multi_poll (it waits on `work` otherwise):
    // only then does new work need the multi's wake-up, which would
    // otherwise stay pending and cost the next poll a round for nothing.
    bool polling = false;
    // Set with `incoming` growing, so an idle transfer thread that has not
    // gone to sleep yet sees new work without taking the lock.
    std::atomic<bool> work_waiting{false};

    // The multi handle and the members below belong to whoever holds
    // drive_mu: the transfer thread, or a send_blocking caller that found it
    // idle and runs its one request itself (no thread hop either way); that
    // caller hands over as soon as other work arrives.
    std::mutex drive_mu;
    std::atomic<std::thread::id> driver{};
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::vector<CURL*> spare;  // finished handles, reset and kept for the next requests
    // The one transfer in `active` whose answer its sender's event loop
    // awaits, so that the loop's own thread gets the answer and goes on with
    // it: no thread hop either way. It is parked only while the transfer
    // thread is idle; that thread takes it over as soon as it drives anything
    // (or the loop asks it to, or the loop has not served it for a while).
    std::shared_ptr<Transfer> parked;
    std::chrono::steady_clock::time_point parked_at;
    bool take_parked = false;  // under mu: the loop has handed its transfer over
    // The last answers to requests started on a loop came within
    // kAnswerLook: the next one is looked for before the loop awaits it.
    bool answers_quick = true;
    // Under mu: a transfer was parked since the transfer thread last drove,
    // and whether that thread sleeps without a time limit (an idle client
    // wakes for nothing), so that the first transfer parked then wakes it to
    // keep an eye on it.
    bool parked_since = false;
    bool sleeps_unbounded = false;

    // PAC questions wait on the client's own helper threads, side by side,
    // each for its own limit; the transfers never wait on one. The helpers
    // are made on demand, kept for the next questions and joined on stop.
    static constexpr std::size_t kMaxPacWaiters = 8;
    std::mutex pac_mu;
    std::condition_variable pac_cv;
    std::deque<std::shared_ptr<Transfer>> pac_jobs;
    std::vector<std::thread> pac_waiters;
    std::size_t pac_idle = 0;
    bool pac_stopping = false;

    Core(ClientSettings s, std::vector<X509Ptr> r)
        : settings(std::move(s)), rules(proxy_rules(settings)), roots(std::move(r)) {
      multi = curl_multi_init();
      // Idle connections kept for reuse; a session's client talks to one host.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
      curl_multi_setopt(multi, CURLMOPT_PIPELINING, settings.http1_only ? CURLPIPE_NOTHING : CURLPIPE_MULTIPLEX);
    }
    ~Core() {
      for (CURL* easy : spare) curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
    }

    void start() {
      thread = std::thread([self = shared_from_this()] { self->run(); });
    }

    void stop() {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      work.notify_all();
      curl_multi_wakeup(multi);
      const auto self = std::this_thread::get_id();
      if (thread.get_id() == self) thread.detach();  // ends when the callback returns
      else if (thread.joinable()) thread.join();
      std::vector<std::thread> waiters;
      std::deque<std::shared_ptr<Transfer>> jobs;
      {
        std::lock_guard lock(pac_mu);
        pac_stopping = true;
        waiters.swap(pac_waiters);
        jobs.swap(pac_jobs);
      }
      pac_cv.notify_all();
      for (auto& t : jobs) fail(*t, "client closed");
      // A helper in the middle of a question ends within the PAC limit.
      for (auto& w : waiters) {
        if (w.get_id() == self) w.detach();
        else w.join();
      }
    }

    void ask_pac(std::shared_ptr<Transfer> t) {
      std::lock_guard lock(pac_mu);
      pac_jobs.push_back(std::move(t));
      // Idle helpers leave the count only when they take a job, so more jobs
      // than idle helpers means this one would wait behind another.
      if (pac_jobs.size() > pac_idle && pac_waiters.size() < kMaxPacWaiters)
        pac_waiters.emplace_back([self = shared_from_this()] { self->wait_for_pac(); });
      else
        pac_cv.notify_one();
    }

    void wait_for_pac() {
      std::unique_lock lock(pac_mu);
      for (;;) {
        ++pac_idle;
        pac_cv.wait(lock, [&] { return pac_stopping || !pac_jobs.empty(); });
        --pac_idle;
        if (pac_stopping) return;
        std::shared_ptr<Transfer> t = std::move(pac_jobs.front());
        pac_jobs.pop_front();
        lock.unlock();
        t->route = t->cancelled->load() ? ProxyRoute::direct()
                                        : ProxyRoute::from_pac(rules.pac->resolve(t->request.url));
        t->route_decided = true;
        if (!queue(t)) fail(*t, "client closed");
        t.reset();
        lock.lock();
      }
    }

    // Hands a transfer to whoever drives the transfers now; false once the
    // client is closing.
    bool queue(const std::shared_ptr<Transfer>& t) {
      bool wake_poll = false;
      {
        std::lock_guard lock(mu);
        if (stopping) return false;
        incoming.push_back(t);
        work_waiting.store(true, std::memory_order_release);
        wake_poll = polling;
      }
      work.notify_one();  // no system call when nobody waits
      if (wake_poll) curl_multi_wakeup(multi);
      return true;
    }

    void submit(std::shared_ptr<Transfer> t) {
      if (!queue(t)) fail(*t, "client closed");
    }

    // The transfer thread drives the parked transfer from now on.
    void hand_over_parked() {
      {
        std::lock_guard lock(mu);
        take_parked = true;
      }
      work.notify_one();
    }

    // The one socket on which the multi's answer can be awaited on an event
    // loop: curl waits for nothing but it turning readable, with no timer due
    // before the transfer thread's own round would come. CURL_SOCKET_BAD when
    // there is no such socket (connecting, sending, resolving a name, …).
    curl_socket_t loop_awaitable_socket() {
      fd_set r, w, e;
      FD_ZERO(&r);
      FD_ZERO(&w);
      FD_ZERO(&e);
      int max_fd = -1;
      if (curl_multi_fdset(multi, &r, &w, &e, &max_fd) != CURLM_OK || max_fd < 0 || !FD_ISSET(max_fd, &r))
        return CURL_SOCKET_BAD;
      for (int fd = 0; fd <= max_fd; ++fd) {
        if (FD_ISSET(fd, &w) || (fd != max_fd && FD_ISSET(fd, &r))) return CURL_SOCKET_BAD;
      }
      long due = -1;
      curl_multi_timeout(multi, &due);
      if (due >= 0 && due < kPollMs) return CURL_SOCKET_BAD;
      return max_fd;
    }

    // Starts a request from the calling event loop's thread while the client
    // is idle, and parks it there when its answer can be awaited on the loop;
    // false leaves it to the transfer thread. Streaming requests stay there,
    // their callbacks with them.
    bool start_on_loop(const std::shared_ptr<Transfer>& t, const boost::asio::any_io_executor& loop) {
      const HttpRequest& r = t->request;
      if (r.on_data || r.on_progress || r.body_source || r.build_error || t->cancelled->load()) return false;
      const auto me = std::this_thread::get_id();
      if (driver.load() == me) return false;
      std::unique_lock drive(drive_mu, std::try_to_lock);
      if (!drive || !active.empty()) return false;
      {
        std::lock_guard lock(mu);
        if (stopping || take_parked || !incoming.empty()) return false;
      }
      t->route = proxy_route(rules, r.url);
      if (t->route.kind == ProxyRoute::Kind::AskPac) return false;
      t->route_decided = true;
      driver = me;
      tl_loop_stage = LoopStage::starting;
      begin_transfer(t);
      step();
      if (t->easy && active.contains(t->easy)) look_for_answer(*t);
      tl_loop_stage = LoopStage::none;
      if (t->easy && active.contains(t->easy)) park_or_hand_over(t, loop);
      driver = std::thread::id{};
      return true;
    }

    // Over a fast link the answer comes a few dozen microseconds after the
    // request. Looking for it that long on the sender's thread, yielding the
    // CPU between looks, spares awaiting it on the loop: the loop thread that
    // the answer would wake hands the loop's own wait to another worker first,
    // a second wake-up for every answer that costs more than the request on a
    // busy machine. Tried only while answers have been coming that fast, so
    // a distant server costs no more than one look now and then.
    void look_for_answer(Transfer& t) {
      const auto start = std::chrono::steady_clock::now();
      t.sent_at = start;
      if (!answers_quick) return;
      const curl_socket_t s = loop_awaitable_socket();
      if (s == CURL_SOCKET_BAD) return;
      pollfd p{s, POLLIN, 0};
      for (;;) {
        // Other work for the client goes first: it waits on the multi.
        if (work_waiting.load(std::memory_order_acquire) || t.cancelled->load(std::memory_order_relaxed)) return;
        if (::poll(&p, 1, 0) > 0) {
          step();
          return;
        }
        if (std::chrono::steady_clock::now() - start >= kAnswerLook) break;
        std::this_thread::yield();
      }
      answers_quick = false;
    }

    void park_or_hand_over(const std::shared_ptr<Transfer>& t, const boost::asio::any_io_executor& loop) {
      if (const curl_socket_t s = loop_awaitable_socket(); s != CURL_SOCKET_BAD) {
        auto w = std::make_shared<LoopWatch>(loop);
        if (w->open(s)) {
          t->watch = w;
          parked = t;
          parked_at = std::chrono::steady_clock::now();
          w->arm(shared_from_this());
          bool wake = false;
          {
            std::lock_guard lock(mu);
            parked_since = true;
            wake = sleeps_unbounded;
          }
          if (wake) work.notify_one();
          return;
        }
      }
      hand_over_parked();
    }

    // The parked transfer's socket turned readable (or its wait ended): on
    // its loop, drive the multi for it unless someone else drives it now.
    void loop_turn(LoopWatch& w) override {
      std::unique_lock drive(drive_mu, std::try_to_lock);
      if (!drive) {
        // Whoever drives now serves this transfer too; the transfer thread
        // keeps it once that driver is done.
        hand_over_parked();
        w.close();
        return;
      }
      if (!parked || parked->watch.get() != &w) {
        w.close();
        return;
      }
      {
        std::lock_guard lock(mu);
        // The transfer thread has been called and takes it over.
        if (stopping || take_parked || !incoming.empty()) return;
      }
      const std::shared_ptr<Transfer> t = parked;
      const auto moved_before = t->moved;
      driver = std::this_thread::get_id();
      tl_turning_watch = &w;
      tl_loop_stage = LoopStage::turning;
      step();
      tl_loop_stage = LoopStage::none;
      tl_turning_watch = nullptr;
      if (parked != t && t->sent_at != std::chrono::steady_clock::time_point{})
        answers_quick = std::chrono::steady_clock::now() - t->sent_at < kAnswerLook;
      if (parked == t) {
        // A readable socket that curl took nothing from would wake the loop
        // again at once: the transfer thread's poll serves such a state.
        if (t->moved != moved_before && loop_awaitable_socket() == w.watched) {
          w.arm(shared_from_this());
        } else {
          parked.reset();
          t->watch.reset();
          w.close();
          hand_over_parked();
        }
      }
      driver = std::thread::id{};
      drive.unlock();
      auto answers = std::move(tl_turn_answers);
      tl_turn_answers.clear();
      for (auto& answer : answers) answer();
    }

    // The transfer's wait on its loop, if any, ends.
    static void drop_watch(Transfer& t) {
      auto w = std::move(t.watch);
      if (!w) return;
      if (w.get() == tl_turning_watch) w->close();
      else w->close_later();
    }

    // Waits in curl_multi_poll unless work came in meanwhile.
    void poll_unless_work() {
      {
        std::lock_guard lock(mu);
        if (stopping || !incoming.empty()) return;
        polling = true;
      }
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
      std::lock_guard lock(mu);
      polling = false;
    }

    // A caller that has just had its answer usually sends its next request
    // at once: looking for it a little while spares the wake-up of a sleeping
    // thread, which on a busy machine costs more than the request itself.
    bool work_soon() {
      const auto until = std::chrono::steady_clock::now() + kIdleSpin;
      do {
        if (work_waiting.load(std::memory_order_acquire)) return true;
        std::this_thread::yield();
      } while (std::chrono::steady_clock::now() < until);
      return false;
    }

    // Runs one blocking request on the calling thread when the transfer
    // thread is idle; otherwise queues it like any other.
    void run_blocking(std::shared_ptr<Transfer> t, const BlockingAnswer& answer) {
      if (driver.load() == std::this_thread::get_id()) {
        // From inside a completion callback: waiting here would wait on itself.
        fail(*t, "blocking request inside a completion callback");
        return;
      }
      std::unique_lock drive(drive_mu, std::try_to_lock);
      if (drive && !active.empty()) drive.unlock();  // a transfer awaited on a loop is under way
      if (drive) {
        std::lock_guard lock(mu);
        if (stopping || take_parked || !incoming.empty()) drive.unlock();
      }
      if (!drive) {
        submit(std::move(t));
        return;
      }
      driver = std::this_thread::get_id();
      admit(std::move(t));
      bool hand_over = false;
      for (;;) {
        step();
        if (answer.ready.load(std::memory_order_acquire)) break;
        {
          std::lock_guard lock(mu);
          hand_over = stopping || !incoming.empty();
        }
        if (hand_over) break;  // the transfer thread takes over, this request included
        poll_unless_work();
      }
      driver = std::thread::id{};
      drive.unlock();
      // Whatever made us hand over has woken the transfer thread already;
      // waking it for nothing would cost the hop this path avoids.
      if (hand_over) work.notify_one();
    }

    static void fail(Transfer& t, std::string text, bool too_large = false) {
      if (t.done) t.done(std::unexpected(TransportError{std::move(text), too_large}));
    }

    bool configure(CURL* easy, Transfer& t) {
      const HttpRequest& r = t.request;
      t.easy = easy;
      curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
      curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                       settings.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
      apply_proxy_route(easy, t.route);
      if (!roots.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &roots);
      }
      std::string line;
      for (const auto& [name, value] : r.headers) {
        if (!valid_header_value(value) || !valid_header_value(name) || name.find(':') != std::string::npos)
          return false;
        line.assign(name).append(": ").append(value);
        t.headers = curl_slist_append(t.headers, line.c_str());
      }
      t.headers = curl_slist_append(t.headers, "Expect:");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
      t.wait.start(settings.read_timeout);

      const std::string& m = r.method;
      if (r.body_source) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        if (m == "PUT") {
          curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
          if (r.body_size) curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*r.body_size));
        } else {
          curl_easy_setopt(easy, CURLOPT_POST, 1L);
          if (r.body_size) curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*r.body_size));
          if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
        }
      } else if (m == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      } else if (m == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else {
        if (!r.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
          curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
          curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
        }
        if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
      }
      return true;
    }

    CURL* take_handle() {
      if (spare.empty()) return curl_easy_init();
      CURL* easy = spare.back();
      spare.pop_back();
      return easy;
    }

    void give_back(CURL* easy) {
      // A handle holds no connection of its own (the pool is the multi's);
      // reusing it spares an allocation and its set-up per request.
      curl_easy_reset(easy);
      if (spare.size() < 4) spare.push_back(easy);
      else curl_easy_cleanup(easy);
    }

    void begin_transfer(std::shared_ptr<Transfer> t) {
      CURL* easy = take_handle();
      if (!easy) {
        fail(*t, "out of memory");
        return;
      }
      if (!configure(easy, *t)) {
        give_back(easy);
        fail(*t, "invalid header value");
        return;
      }
      active.emplace(easy, std::move(t));
      curl_multi_add_handle(multi, easy);
    }

    // Decides the proxy; a transfer whose PAC answer is still due goes to
    // a helper and comes back through `incoming` with its route.
    void admit(std::shared_ptr<Transfer> t) {
      if (t->request.build_error) {
        fail(*t, *t->request.build_error);
        return;
      }
      if (t->cancelled->load()) {
        fail(*t, "cancelled");
        return;
      }
      if (!t->route_decided) {
        t->route = proxy_route(rules, t->request.url);
        if (t->route.kind == ProxyRoute::Kind::AskPac) {
          ask_pac(std::move(t));
          return;
        }
      }
      begin_transfer(std::move(t));
    }

    void finish(CURL* easy, CURLcode code) {
      curl_multi_remove_handle(multi, easy);
      auto it = active.find(easy);
      if (it == active.end()) {
        curl_easy_cleanup(easy);
        return;
      }
      std::shared_ptr<Transfer> t = std::move(it->second);
      active.erase(it);
      if (parked == t) parked.reset();
      drop_watch(*t);
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      give_back(easy);
      const bool cancelled = t->cancelled->load();
      // A failure status whose head came whole is the server's answer even
      // when its body then broke off, stalled or was cut at its excerpt.
      // (A proxy's refused CONNECT never gets here: its code is not the
      // response code.)
      const bool failure_answer = !cancelled && !t->receiver_aborted && !t->too_large && t->head_done &&
                                  t->failure_status() && status == t->head_status;
      if (code == CURLE_OK || failure_answer) {
        t->response.status = static_cast<std::uint16_t>(status);
        if (t->done) t->done(std::move(t->response));
        return;
      }
      if (t->too_large && !cancelled) {
        fail(*t, fmt::format("answer larger than {} bytes", t->request.max_body), true);
        return;
      }
      std::string text;
      if (t->wait.stalled() && !cancelled) text = "timed out";
      else if (code == CURLE_ABORTED_BY_CALLBACK || cancelled) text = "cancelled";
      else if (t->receiver_aborted) text = "cancelled by receiver";
      else if (code == CURLE_OPERATION_TIMEDOUT && !t->errbuf[0]) text = "timed out";
      else text = t->errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(code), t->errbuf) : curl_easy_strerror(code);
      fail(*t, std::move(text));
    }

    void close_all(std::deque<std::shared_ptr<Transfer>>& batch) {
      {
        std::lock_guard lock(mu);
        for (auto& t : incoming) batch.push_back(std::move(t));
        incoming.clear();
      }
      for (auto& t : batch) fail(*t, "client closed");
      parked.reset();
      auto left = std::move(active);
      active.clear();
      for (auto& [easy, t] : left) {
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        drop_watch(*t);
        fail(*t, "client closed");
      }
    }

    // One round over the transfers.
    void step() {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
    }

    // At least once a second, for the time-outs and cancellations that the
    // progress callback checks.
    static constexpr int kPollMs = 1000;
    static constexpr auto kIdleSpin = std::chrono::microseconds(200);
    static constexpr auto kAnswerLook = std::chrono::microseconds(200);
    static constexpr auto kParkedCheck = std::chrono::milliseconds(kPollMs / 2);

    void run() {
      std::unique_lock drive(drive_mu);
      driver = std::this_thread::get_id();
      std::deque<std::shared_ptr<Transfer>> batch;
      bool quiet_wake = false;
      for (;;) {
        bool stop = false;
        {
          std::lock_guard lock(mu);
          batch.swap(incoming);
          work_waiting.store(false, std::memory_order_relaxed);
          stop = stopping;
          // A loop may have handed its transfer over after the wake that
          // brought this thread here was taken for a quiet one.
          if (take_parked) quiet_wake = false;
          take_parked = false;
          parked_since = false;
        }
        if (stop) {
          close_all(batch);
          driver = std::thread::id{};
          return;
        }
        // Work makes this thread drive every transfer, the parked one too
        // (its loop's wait then finds it gone). A quiet wake takes the parked
        // one only once it has waited a while: its loop may have stopped, and
        // its cancellation and time-outs want checking.
        if (parked && (!quiet_wake || std::chrono::steady_clock::now() - parked_at >= kParkedCheck)) parked.reset();
        for (auto& t : batch) admit(std::move(t));
        batch.clear();
        if (active.size() > (parked ? 1u : 0u)) step();
        if (active.size() == (parked ? 1u : 0u)) {
          // Idle: nothing to poll (pooled connections need no watching, a
          // parked transfer is watched by its loop), and a blocking caller or
          // an event loop may drive its own request meanwhile.
          const bool watch_parked = parked != nullptr;
          driver = std::thread::id{};
          drive.unlock();
          quiet_wake = false;
          if (!work_soon()) {
            std::unique_lock lock(mu);
            const auto called = [&] { return stopping || take_parked || !incoming.empty(); };
            if (watch_parked || parked_since) {
              quiet_wake = !work.wait_for(lock, std::chrono::milliseconds(kPollMs), called);
            } else {
              sleeps_unbounded = true;
              work.wait(lock, [&] { return called() || parked_since; });
              sleeps_unbounded = false;
              quiet_wake = !called();
            }
          }
          drive.lock();
          driver = std::this_thread::get_id();
          continue;
        }
        quiet_wake = false;
        poll_unless_work();
      }
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace

void HttpResponse::add_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void send_on_loop(HttpClient& client, HttpRequest request, const boost::asio::any_io_executor& loop,
                  HttpClient::Callback done) {
  // The system executor (a plain callback's) is no loop of the caller's:
  // awaiting on it would start Asio's own thread pool to serve the watch.
  auto* curl = dynamic_cast<CurlClient*>(&client);
  if (curl && !loop.target<boost::asio::system_executor>()) {
    curl->send_on_loop(std::move(request), std::move(done), loop);
    return;
  }
  client.send(std::move(request), std::move(done));
}

HttpResult HttpClient::send_blocking(HttpRequest request) {
  // Our own client may run the request on this thread (no hop either way).
  if (auto* curl = dynamic_cast<CurlClient*>(this)) return curl->send_blocking_here(std::move(request));
  auto promise = std::make_shared<std::promise<HttpResult>>();
  auto future = promise->get_future();
  send(std::move(request), [promise](HttpResult r) { promise->set_value(std::move(r)); });
  return future.get();
}

std::expected<HttpClientPtr, std::string> make_http_client(ClientSettings settings) {
  global_init_once();
  if (!valid_header_value(settings.user_agent)) return std::unexpected(std::string("invalid user agent"));
  std::vector<X509Ptr> roots;
  for (const auto& der : settings.extra_roots_der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
      ERR_clear_error();
      return std::unexpected(std::string("invalid root certificate"));
    }
    roots.push_back(std::move(cert));
  }
  return std::make_shared<CurlClient>(std::move(settings), std::move(roots));
}

std::optional<std::string> parse_proxy_url(std::string_view text) {
  std::string input(text);
  if (input.find("://") == std::string::npos) input = "http://" + input;
  auto url = core::parse_url(input);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  const std::string& s = url->scheme;
  if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h")
    return std::nullopt;
  std::string out = s + "://";
  if (!url->username.empty() || !url->password.empty()) {
    out += url->username;
    if (!url->password.empty()) out += ":" + url->password;
    out += "@";
  }
  out += *url->host;
  if (url->port) out += fmt::format(":{}", *url->port);
  return out;
}

std::vector<std::string> load_ca_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (st.st_size > 1048576) return {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::vector<std::string> out;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read(f, &name, &header, &data, &len) == 0) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      std::fclose(f);
      // Running out of sections is the normal end; anything else spoils the file.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) return out;
      return {};
    }
    if (std::string_view(name) == "CERTIFICATE") out.emplace_back(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

std::string default_user_agent() { return fmt::format("ZelvaneTarselDesktop/{} ({})", kAppVersion, kOsName); }

std::expected<HttpClientPtr, std::string> build_http_client(const NetConfig& net, bool http1_only, bool extra_roots) {
  ClientSettings s;
  s.user_agent = net.user_agent;
  s.http1_only = http1_only;
  auto rules = proxy_rules(net);
  s.proxy = std::move(rules.proxy);
  s.no_proxy = std::move(rules.no_proxy);
  s.pac = std::move(rules.pac);
  if (extra_roots && net.ca_file) s.extra_roots_der = load_ca_file(*net.ca_file);
  return make_http_client(std::move(s));
}

std::expected<HttpClientPtr, std::string> build_tarsel_client(const NetConfig& net, bool http1_only) {
  auto client = build_http_client(net, http1_only, true);
  if (client || !net.ca_file) return client;
  log::warn(log::target::net, "ek kök sertifika uygulanamadı, sistem deposu kullanılıyor: {}", client.error());
  return build_http_client(net, http1_only, false);
}

}  // namespace zelvane::net
