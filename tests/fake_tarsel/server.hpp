#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: routes with handlers, a
// journal of every request and fault knobs. It runs its own io_context on one
// thread, started by the constructor and stopped by the destructor.
//
// Threading: route(), fault(), the journal accessors and the waits may be
// called from any thread. Handlers run on the server's own thread, one at a
// time; they must return quickly (use a Fault's delay to hold an answer back,
// never a sleep in a handler).
//
// TLS: Options.tls_cert/tls_key (PEM files) make it an https listener.
// WebSocket: a route whose handler answers status 101 to an upgrade request
// accepts the upgrade; the open connections are WsPeers that a test scripts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?", not decoded
  std::string query;   // the raw text after "?", empty when none
  Headers headers;     // in arrival order, names as sent
  std::string body;
  std::uint64_t connection = 0;  // the same number for requests on one connection
  std::uint64_t sequence = 0;    // 1 for the first request the server saw
  // Filled from a pattern's "{name}" segments for the handler that matched.
  std::map<std::string, std::string> params;

  // The first header of that name (any case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // The first query parameter of that name, percent-decoded ("+" is a space).
  std::optional<std::string> query_param(std::string_view name) const;
  // Every query parameter in order, decoded.
  std::vector<std::pair<std::string, std::string>> query_params() const;
  // The token of an "Authorization: Bearer <token>" header, if present.
  std::optional<std::string> bearer_token() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  static Response text(int status, std::string body);
  static Response json(int status, std::string body);
  static Response html(std::string body);
  static Response empty(int status);
};

// The answer with "Cache-Control: no-store": pages the client must never
// keep from an earlier run of the fake.
Response with_no_store(Response r);

using Handler = std::function<Response(const Request&)>;

// Misbehaviour for the requests matching a method and pattern.
struct Fault {
  // Answer with this status and fault body instead of calling the handler.
  std::optional<int> status;
  std::string body;
  // Wait this long before answering (the request is in the journal already).
  std::chrono::milliseconds delay{0};
  // Then, when set, hold the answer until the test sets the flag.
  std::shared_ptr<std::atomic<bool>> held_until{};
  // Send the head with the full Content-Length and half the body, then close.
  // The body is the fault body, else the handler's, else 1024 filler bytes.
  bool drop_mid_body = false;
  // A body of this many filler bytes in place of the answer's own, written
  // piece by piece as the client takes it (a huge answer costs the fake no
  // memory). With declare_length false the head carries no Content-Length
  // and the body ends only when the connection closes, so the client cannot
  // know its size in advance. Status and headers stay those of the answer.
  std::optional<std::uint64_t> stream_bytes;
  bool declare_length = true;
  // The answer (head, then the body: the answer's own, or stream_bytes of
  // filler) is written one byte at a time, each after this pause: a client
  // whose time-outs restart with every byte waits as long as the body lasts.
  std::optional<std::chrono::milliseconds> trickle;
  // With trickle_head false the head goes out whole at once and only the
  // body trickles (a client that notices bytes only per head line or body
  // chunk still sees every byte of it).
  bool trickle_head = true;
  // A WebSocket upgrade is accepted and the connection then ended at once:
  // closed (the client reads the end of the stream) or reset; or kept open
  // and silent: nothing is sent and nothing read, so a closing frame of the
  // client is never answered.
  enum class AfterUpgrade { Stay, Close, Reset, Silent };
  AfterUpgrade after_upgrade = AfterUpgrade::Stay;
  // Which matching calls it hits, counted from the moment it was set:
  // from call `from_call` (1 = the next one) for `times` calls (0 = no end).
  std::size_t from_call = 1;
  std::size_t times = 0;

  static Fault with_status(int status, std::string body = {}) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static Fault delayed(std::chrono::milliseconds delay) {
    Fault f;
    f.delay = delay;
    return f;
  }
  // Answers only once *release is true.
  static Fault held(std::shared_ptr<std::atomic<bool>> release) {
    Fault f;
    f.held_until = std::move(release);
    return f;
  }
  static Fault dropped_mid_body() {
    Fault f;
    f.drop_mid_body = true;
    return f;
  }
  static Fault streamed(std::uint64_t bytes, bool declare_length = true) {
    Fault f;
    f.stream_bytes = bytes;
    f.declare_length = declare_length;
    return f;
  }
  static Fault trickled(std::chrono::milliseconds every, std::optional<std::uint64_t> body_bytes = std::nullopt) {
    Fault f;
    f.trickle = every;
    f.stream_bytes = body_bytes;
    return f;
  }
  static Fault ended_after_upgrade(AfterUpgrade how) {
    Fault f;
    f.after_upgrade = how;
    return f;
  }
  // Only the n-th matching call (1 = the next one).
  static Fault only_call(std::size_t n, Fault f) {
    f.from_call = n;
    f.times = 1;
    return f;
  }
};

struct Options {
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::string tls_cert{};  // PEM file; with tls_key: serve https
  std::string tls_key{};
};

// One accepted WebSocket connection. Calls may come from any thread; they are
// carried out in order on the server's thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void send_ping() = 0;
  // A closing handshake; drop() ends the connection without one.
  virtual void close() = 0;
  virtual void drop() = 0;
  virtual bool is_open() const = 0;
  // True once the client sent a close frame.
  virtual bool client_closed() const = 0;
  virtual const Request& request() const = 0;
};

// Patterns, used by routes, faults and the journal waits:
//   "/api/v1/me"                   exactly this path
//   "/api/v1/calls/{id}/decline"   "{id}" matches one non-empty segment
//   "/api/v1/vaulto/**"            a final "**" matches the rest (possibly empty)
// A method of "*" matches every method.
bool path_matches(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params = nullptr);

class Server {
 public:
  // Binds and starts serving; throws std::runtime_error when the port cannot
  // be bound, so that a test set-up fails loudly.
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string base_url() const;  // "http(s)://127.0.0.1:<port>", no trailing "/"
  std::uint16_t port() const;

  // Adds a route. When several match, the one added last wins, so a test can
  // replace a default route of the model. Without a match: 404.
  void route(std::string method, std::string pattern, Handler handler);

  // Adds a fault; the one added last wins when several match a request.
  void fault(std::string method, std::string pattern, Fault fault);
  void clear_faults();

  // The journal: every request received, in order, including unrouted ones.
  std::vector<Request> journal() const;
  std::vector<Request> requests(std::string_view method, std::string_view pattern) const;
  void clear_journal();
  // Waits for the first journal entry (from the start of the journal) that
  // matches; nullopt after the time limit.
  std::optional<Request> wait_for_request(std::string_view method, std::string_view pattern,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the journal holds at least n entries; false after the limit.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // WebSocket connections accepted so far, in order (open or not).
  std::vector<std::shared_ptr<WsPeer>> ws_peers() const;
  // Waits until at least n connections have been accepted; the n-th, or null.
  std::shared_ptr<WsPeer> wait_for_ws(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sends to every open connection.
  void ws_broadcast(const std::string& text);

  // Streamed bodies (Fault::stream_bytes) that have ended, in order: the
  // body bytes the fake managed to write before the stream ended or the
  // client went away. Waits until at least n have ended; nullopt after the
  // limit.
  std::optional<std::vector<std::uint64_t>> wait_for_streams(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::fake
