// The HTTP client and the Tarsel calls against the fake server on 127.0.0.1,
// with a real HTTP proxy (tinyproxy) for the proxy paths.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_tarsel/fake_tarsel.hpp"
#include "net/http_client.hpp"
#include "net/tarsel_async.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tinyproxy.hpp"

namespace zelvane::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

NetConfig plain_config() {
  NetConfig c;
  c.user_agent = default_user_agent();
  c.proxy = std::string();  // keep any proxy of the environment out of these tests
  return c;
}

HttpClientPtr client_for(const NetConfig& c, bool http1_only = false) {
  auto client = build_tarsel_client(c, http1_only);
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// The loop outlives every run: the transfer thread that posted an answer to
// it may still be returning from that post when run() has already ended, as
// a loop of the program's outlives its clients.
template <class T>
T run_task(asio::awaitable<T> task) {
  static asio::io_context io;
  io.restart();
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

TEST(HttpClient, TarselRequestCarriesHeadersAndUserAgent) {
  fake::Server server;
  server.route("GET", "/api/v1/thing", [](const fake::Request&) { return fake::Response::json(200, R"({"ok":1})"); });
  auto session = new_tarsel_session(server.base_url() + "/", "tok-1", client_for(plain_config()));
  auto r = session.client->send_blocking(tarsel_request(session, "GET", "/api/v1/thing?x=1"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":1})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  auto seen = server.requests("GET", "/api/v1/thing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("X-Client"), "desktop");
  EXPECT_EQ(seen[0].header("User-Agent"), "ZelvaneTarselDesktop/1.1.12 (linux)");
}

TEST(HttpClient, AwaitableCallsAndErrorKinds) {
  fake::FakeTarsel tarsel;
  tarsel.server().route("GET", "/api/v1/vaulto/nodes",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"items":[{"id":"a"},{"id":"b"}]})"); });
  tarsel.server().route("POST", "/api/v1/auth/logout", [](const fake::Request&) { return fake::Response::empty(204); });
  tarsel.server().route("PUT", "/api/v1/prefs", [](const fake::Request& r) {
    return fake::Response::json(r.header("Content-Type") == "application/json" && r.body == R"({"a":"ş"})" ? 200 : 400, "{}");
  });
  tarsel.server().route("GET", "/moved", [](const fake::Request&) {
    auto resp = fake::Response::empty(301);
    resp.headers.emplace_back("Location", "/elsewhere");
    return resp;
  });
  auto session = new_tarsel_session(tarsel.base_url(), "tok", client_for(plain_config()));

  auto items = run_task(tarsel_get_items(session, "/api/v1/vaulto/nodes"));
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
  EXPECT_TRUE(run_task(tarsel_logout(session)));
  EXPECT_TRUE(run_task(tarsel_post_json(session, "PUT", "/api/v1/prefs", nlohmann::json{{"a", "ş"}})));
  auto moved = run_task(tarsel_send(session, tarsel_request(session, "GET", "/moved")));
  EXPECT_EQ(moved.error().text(), "http 301: ");  // redirects are never followed
  EXPECT_EQ(tarsel.server().requests("*", "/elsewhere").size(), 0u);
  auto missing = run_task(tarsel_get_items(session, "/api/v1/none"));
  EXPECT_EQ(missing.error().text(), "not-found");

  tarsel.server().fault("GET", "/api/v1/vaulto/nodes", fake::Fault::with_status(500, "boom"));
  EXPECT_EQ(run_task(tarsel_get_items(session, "/api/v1/vaulto/nodes")).error().text(), "http 500: boom");
  tarsel.server().clear_faults();
  tarsel.server().fault("GET", "/api/v1/vaulto/nodes", fake::Fault::dropped_mid_body());
  EXPECT_EQ(run_task(tarsel_get_items(session, "/api/v1/vaulto/nodes")).error().kind, TarselError::Kind::Network);

  auto bad_token = new_tarsel_session(tarsel.base_url(), "bad\r\ntoken", session.client);
  EXPECT_EQ(run_task(tarsel_logout(bad_token)).error().kind, TarselError::Kind::Network);
  auto unreachable = new_tarsel_session("http://127.0.0.1:1", "t", session.client);
  EXPECT_EQ(run_task(tarsel_logout(unreachable)).error().kind, TarselError::Kind::Network);
}

TEST(HttpClient, FailureBodiesAreKeptToABound) {
  fake::Server server;
  server.route("GET", "/huge-error", [](const fake::Request&) { return fake::Response::text(500, std::string(1 << 20, 'e')); });
  server.route("GET", "/huge", [](const fake::Request&) { return fake::Response::text(200, std::string(1 << 20, 'o')); });
  auto client = client_for(plain_config());
  HttpRequest r;
  r.url = server.base_url() + "/huge-error";
  auto res = client->send_blocking(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_GE(res->body.size(), 64u * 1024);
  EXPECT_LT(res->body.size(), 128u * 1024);
  EXPECT_EQ(check_status(*res).error().message, std::string(200, 'e'));
  r.url = server.base_url() + "/huge";
  EXPECT_EQ(client->send_blocking(r)->body.size(), 1u << 20);  // successes are whole
}

// Answers read into memory are bounded: by their declared length before any
// of the body is read, else while reading. The fake writes the bodies piece by
// piece and reports how much it got out before the client went away.
TEST(HttpClient, InMemoryAnswersAreBoundedWhileStreamsAreNot) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  fake::Server server;
  server.route("GET", "/ok", [](const fake::Request&) { return fake::Response::json(200, "{}"); });
  server.route("GET", "/fail", [](const fake::Request&) { return fake::Response::json(500, "{}"); });
  auto client = client_for(plain_config());
  struct Case {
    const char* name;
    const char* path;
    std::uint64_t bytes;
    bool declared;
    std::optional<std::uint64_t> max_body;  // none: the default bound
    bool stream;                            // the body goes to on_data
    bool too_large;                         // else: delivered whole or as an excerpt
    std::uint64_t body_kept;
    std::uint64_t max_written;              // what the fake may have got out
  };
  const Case cases[] = {
      {"declared 700 MiB", "/ok", 700 * MiB, true, {}, false, true, 0, 16 * MiB},
      {"undeclared 256 MiB", "/ok", 256 * MiB, false, {}, false, true, 0, 48 * MiB},
      {"exactly the bound", "/ok", kMaxMemoryBody, true, {}, false, false, kMaxMemoryBody, kMaxMemoryBody},
      {"a request's own bound", "/ok", 64 * MiB, false, 512 * 1024, false, true, 0, 16 * MiB},
      {"endless failure body", "/fail", 1024 * MiB, false, {}, false, false, 64 * 1024, 16 * MiB},
      {"content stream", "/ok", 24 * MiB, true, {}, true, false, 24 * MiB, 24 * MiB},
  };
  std::size_t streams = 0;
  for (const auto& c : cases) {
    server.clear_faults();
    server.fault("GET", c.path, fake::Fault::streamed(c.bytes, c.declared));
    HttpRequest r;
    r.url = server.base_url() + c.path;
    if (c.max_body) r.max_body = *c.max_body;
    std::uint64_t streamed = 0;
    if (c.stream) r.on_data = [&](std::string_view chunk) {
      streamed += chunk.size();
      return true;
    };
    auto res = client->send_blocking(r);
    if (c.too_large) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_TRUE(res.error().too_large) << c.name << ": " << res.error().text;
      EXPECT_EQ(network_error(res.error()).kind, TarselError::Kind::Invalid) << c.name;
    } else {
      ASSERT_TRUE(res) << c.name << ": " << res.error().text;
      EXPECT_EQ(c.stream ? streamed : res->body.size(), c.body_kept) << c.name;
    }
    auto written = server.wait_for_streams(++streams, 30s);
    ASSERT_TRUE(written) << c.name;
    EXPECT_LE(written->back(), c.max_written) << c.name;
  }
}

TEST(HttpClient, KeepAliveReusesOneConnection) {
  fake::Server server;
  server.route("GET", "/a", [](const fake::Request&) { return fake::Response::text(200, "a"); });
  auto client = client_for(plain_config());
  for (int i = 0; i < 3; ++i) {
    HttpRequest r;
    r.url = server.base_url() + "/a";
    ASSERT_TRUE(client->send_blocking(r));
  }
  auto seen = server.requests("GET", "/a");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[2].connection);
}

// The asynchronous road as session calls use it: each answer's callback sends
// the next request at once. Every request is answered in order, on the one
// kept-alive connection, and a failure in the chain is still delivered.
TEST(HttpClient, RequestsSentFromCallbacksFollowInOrderOnOneConnection) {
  fake::Server server;
  server.route("GET", "/n", [](const fake::Request& r) { return fake::Response::text(200, r.query); });
  server.route("GET", "/gone", [](const fake::Request&) { return fake::Response::text(404, "no"); });
  auto client = client_for(plain_config(), true);
  std::vector<std::string> answers;
  std::promise<void> finished;
  std::function<void(int)> next = [&](int i) {
    HttpRequest r;
    r.url = server.base_url() + (i == 3 ? std::string("/gone") : "/n?" + std::to_string(i));
    client->send(std::move(r), [&, i](HttpResult res) {
      answers.push_back(res ? std::to_string(res->status) + ":" + res->body : "error");
      if (i < 5) next(i + 1);
      else finished.set_value();
    });
  };
  next(0);
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answers, (std::vector<std::string>{"200:0", "200:1", "200:2", "404:no", "200:4", "200:5"}));
  auto seen = server.journal();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, seen[0].connection);
}

TEST(HttpClient, StreamingProgressAndCancel) {
  fake::Server server;
  server.route("GET", "/big", [](const fake::Request&) { return fake::Response::text(200, std::string(1 << 20, 'x')); });
  auto client = client_for(plain_config());
  std::size_t got = 0;
  std::uint64_t last_progress = 0;
  HttpRequest r;
  r.url = server.base_url() + "/big";
  r.on_data = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  r.on_progress = [&](std::uint64_t now, std::optional<std::uint64_t>) { last_progress = now; };
  auto res = client->send_blocking(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(got, 1u << 20);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(last_progress, 1u << 20);

  r.on_data = [](std::string_view) { return false; };
  EXPECT_EQ(client->send_blocking(r).error().text, "cancelled by receiver");

  server.fault("GET", "/slow", fake::Fault::delayed(5s));
  HttpRequest slow;
  slow.url = server.base_url() + "/slow";
  std::promise<HttpResult> done;
  auto handle = client->send(slow, [&](HttpResult x) { done.set_value(std::move(x)); });
  std::this_thread::sleep_for(100ms);
  handle.cancel();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get().error().text, "cancelled");
}

// An HTTP stand-in that answers every connection with a script of pieces,
// each written after its own pause; after the last piece the connection
// stays open, silent, until the server goes.
class ScriptedServer {
 public:
  struct Piece {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  explicit ScriptedServer(std::vector<Piece> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("scripted server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/s"; }

 private:
  // Waits for fd to be readable; false when the server is going or time ran out.
  bool wait(int fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, timeout_ms) > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & POLLIN);
  }
  bool pause(std::chrono::milliseconds d) {
    pollfd fd{stop_[0], POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(d.count())) == 0;
  }
  void serve() {
    std::vector<int> open;
    while (wait(listener_, -1)) {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      open.push_back(conn);
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos && wait(conn, -1)) {
        const auto n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      for (const auto& piece : script_) {
        if (!pause(piece.pause)) break;
        if (::send(conn, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    for (int fd : open) ::close(fd);
  }

  std::vector<Piece> script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

HttpClientPtr client_with_read_timeout(std::chrono::milliseconds timeout) {
  ClientSettings settings;
  settings.user_agent = default_user_agent();
  settings.proxy = "";
  settings.read_timeout = timeout;
  auto client = make_http_client(settings);
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// A failure status is the server's answer even when its body breaks off or
// stalls: it keeps its kind and what arrived of the body. A success without
// its whole body stays a transport error.
TEST(HttpClient, FailureStatusKeepsItsKindWhenItsBodyBreaksOff) {
  fake::Server server;
  server.route("GET", "/x", [](const fake::Request&) { return fake::Response::text(200, "fine"); });
  auto client = client_with_read_timeout(2s);
  const auto cut = [](int status) {
    auto f = fake::Fault::with_status(status, "0123456789abcdefghij");
    f.drop_mid_body = true;  // the head promises 20 bytes, 10 come, then the end
    return f;
  };
  const auto stalled = [](const char* head) {
    return std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Piece>{
        {0ms, std::string(head) + "Content-Length: 20\r\n\r\nabc"}});
  };
  struct Case {
    const char* name;
    std::optional<fake::Fault> fault;
    std::unique_ptr<ScriptedServer> scripted;
    std::optional<TarselError::Kind> kind;  // none: a transport error
    std::string message;
  };
  Case cases[] = {
      {"404 cut", cut(404), nullptr, TarselError::Kind::NotFound, ""},
      {"500 cut", cut(500), nullptr, TarselError::Kind::Http, "0123456789"},
      {"410 stalled", std::nullopt, stalled("HTTP/1.1 410 Gone\r\n"), TarselError::Kind::NotFound, ""},
      {"503 stalled", std::nullopt, stalled("HTTP/1.1 503 Busy\r\n"), TarselError::Kind::Http, "abc"},
      {"200 cut", cut(200), nullptr, std::nullopt, ""},
      {"200 stalled", std::nullopt, stalled("HTTP/1.1 200 OK\r\n"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    server.clear_faults();
    if (c.fault) server.fault("GET", "/x", *c.fault);
    HttpRequest r;
    r.url = c.scripted ? c.scripted->url() : server.base_url() + "/x";
    auto res = client->send_blocking(r);
    if (!c.kind) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(network_error(res.error()).kind, TarselError::Kind::Network) << c.name;
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().text;
    auto checked = check_status(*res);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind, *c.kind) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
  }
}

// The read time-out is a wait without any byte: a slow but live answer is
// never cut, a silent one is.
TEST(HttpClient, ReadTimeOutIsAWaitWithoutAnyByte) {
  auto client = client_with_read_timeout(2500ms);
  // Six bytes half a second apart: slower than a byte a second over the
  // time-out, yet never silent for long.
  std::vector<ScriptedServer::Piece> trickle{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"}};
  for (int i = 0; i < 6; ++i) trickle.push_back({500ms, "x"});
  ScriptedServer live(trickle);
  HttpRequest r;
  r.url = live.url();
  auto got = client->send_blocking(r);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, "xxxxxx");

  ScriptedServer silent({{60s, "HTTP/1.1 200 OK\r\n"}});
  r.url = silent.url();
  const auto start = std::chrono::steady_clock::now();
  auto none = client->send_blocking(r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // its own limit, not the server's pause
}

// A blocking request may run on its caller's thread; requests sent meanwhile
// are not held up behind it.
TEST(HttpClient, RequestsAreNotHeldUpBehindABlockingOne) {
  fake::Server server;
  server.route("GET", "/slow", [](const fake::Request&) { return fake::Response::text(200, "slow"); });
  server.route("GET", "/fast", [](const fake::Request&) { return fake::Response::text(200, "fast"); });
  server.fault("GET", "/slow", fake::Fault::delayed(5s));
  auto client = client_for(plain_config());
  std::atomic<bool> slow_done{false};
  HttpResult slow_result;
  std::thread blocker([&] {
    HttpRequest r;
    r.url = server.base_url() + "/slow";
    slow_result = client->send_blocking(r);
    slow_done = true;
  });
  ASSERT_TRUE(server.wait_for_request("GET", "/slow"));
  for (bool blocking : {false, true}) {
    HttpRequest r;
    r.url = server.base_url() + "/fast";
    HttpResult fast;
    if (blocking) {
      fast = client->send_blocking(r);
    } else {
      std::promise<HttpResult> done;
      client->send(r, [&](HttpResult x) { done.set_value(std::move(x)); });
      fast = done.get_future().get();
    }
    ASSERT_TRUE(fast) << fast.error().text;
    EXPECT_EQ(fast->body, "fast");
    EXPECT_FALSE(slow_done) << (blocking ? "blocking" : "sent");
  }
  blocker.join();
  ASSERT_TRUE(slow_result) << slow_result.error().text;
  EXPECT_EQ(slow_result->body, "slow");
}

// Calls from coroutines on a loop served by several threads, as on the
// runtime, whose answers the loop itself may await. Each call gets its own
// answer, in order on the one connection; an answer that comes in pieces is
// read whole, one that does not come times out (the transfer thread takes
// over a wait that the loop cannot finish); a send() beside an awaited call
// and the end of the client while one is under way are served too, and
// leave the loop nothing to wait on.
TEST(HttpClient, CallsAwaitedOnAThreadedLoop) {
  fake::Server server;
  server.route("GET", "/n", [](const fake::Request& r) { return fake::Response::text(200, r.query); });
  server.route("GET", "/slow", [](const fake::Request&) { return fake::Response::text(200, "slow"); });
  server.route("GET", "/piece", [](const fake::Request&) { return fake::Response::text(200, "abc"); });
  server.route("GET", "/silent", [](const fake::Request&) { return fake::Response::text(200, "late"); });
  server.fault("GET", "/slow", fake::Fault::delayed(300ms));
  auto piecemeal = fake::Fault::trickled(150ms);
  piecemeal.trickle_head = false;
  server.fault("GET", "/piece", piecemeal);
  server.fault("GET", "/silent", fake::Fault::delayed(8s));
  auto client = client_with_read_timeout(1500ms);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  const auto call = [&](std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return asio::co_spawn(
        io,
        [c = client.get(), r = std::move(r)]() mutable -> asio::awaitable<HttpResult> {
          co_return co_await async_http_send(*c, std::move(r), asio::use_awaitable);
        },
        asio::use_future);
  };
  const auto text = [](std::future<HttpResult> f) {
    if (f.wait_for(30s) != std::future_status::ready) return std::string("no answer");
    auto r = f.get();
    return r ? std::to_string(r->status) + ":" + r->body : r.error().text;
  };

  auto chain = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (int i = 0; i < 20; ++i) {
          HttpRequest r;
          r.url = server.base_url() + "/n?" + std::to_string(i);
          auto res = co_await async_http_send(*client, std::move(r), asio::use_awaitable);
          got.push_back(res ? res->body : res.error().text);
        }
        co_return got;
      },
      asio::use_future);
  ASSERT_EQ(chain.wait_for(30s), std::future_status::ready);
  const auto got = chain.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
  auto seen = server.journal();
  ASSERT_EQ(seen.size(), 20u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, seen[0].connection);

  EXPECT_EQ(text(call(server.base_url() + "/piece")), "200:abc");

  auto slow = call(server.base_url() + "/slow");
  ASSERT_TRUE(server.wait_for_request("GET", "/slow"));
  std::promise<HttpResult> beside;
  HttpRequest r;
  r.url = server.base_url() + "/n?beside";
  client->send(std::move(r), [&](HttpResult x) { beside.set_value(std::move(x)); });
  EXPECT_EQ(text(beside.get_future()), "200:beside");
  EXPECT_EQ(text(std::move(slow)), "200:slow");

  EXPECT_EQ(text(call(server.base_url() + "/silent")), "timed out");

  EXPECT_EQ(text(call(server.base_url() + "/n?again")), "200:again");
  server.clear_journal();
  auto cut = call(server.base_url() + "/slow");
  ASSERT_TRUE(server.wait_for_request("GET", "/slow"));
  client.reset();
  EXPECT_EQ(text(std::move(cut)), "client closed");

  guard.reset();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!io.stopped() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(io.stopped()) << "the loop still waits on a closed client's socket";
  io.stop();
  for (auto& t : threads) t.join();
}

// An answer sent to be awaited on a loop that never runs (stopped, or busy
// for good) still comes: the transfer thread takes the wait over, and with
// it the read time-out and the end of the client.
TEST(HttpClient, AnswersForALoopThatNeverRunsStillCome) {
  fake::Server server;
  server.route("GET", "/slow", [](const fake::Request&) { return fake::Response::text(200, "slow"); });
  server.route("GET", "/silent", [](const fake::Request&) { return fake::Response::text(200, "late"); });
  server.fault("GET", "/slow", fake::Fault::delayed(300ms));
  server.fault("GET", "/silent", fake::Fault::delayed(8s));
  auto client = client_with_read_timeout(1500ms);
  asio::io_context idle_loop;
  const auto send = [&](const char* path) {
    auto done = std::make_shared<std::promise<HttpResult>>();
    auto answer = done->get_future();
    HttpRequest r;
    r.url = server.base_url() + path;
    send_on_loop(*client, std::move(r), idle_loop.get_executor(),
                 [done](HttpResult x) { done->set_value(std::move(x)); });
    return answer;
  };
  const auto text = [](std::future<HttpResult> f) {
    if (f.wait_for(30s) != std::future_status::ready) return std::string("no answer");
    auto r = f.get();
    return r ? std::to_string(r->status) + ":" + r->body : r.error().text;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text(send("/slow")), "200:slow") << i;
  EXPECT_EQ(text(send("/silent")), "timed out");
  server.clear_journal();
  auto cut = send("/slow");
  ASSERT_TRUE(server.wait_for_request("GET", "/slow"));
  client.reset();
  EXPECT_EQ(text(std::move(cut)), "client closed");
}

// Threads alive in this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool via_proxy(const fake::Request& r) { return r.header("Via").value_or("").find("tinyproxy") != std::string::npos; }

TEST(HttpClientProxy, ExplicitProxyWithAndWithoutScheme) {
  if (!test::Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy not installed";
  test::Tinyproxy proxy;
  fake::Server server;
  server.route("GET", "/p", [](const fake::Request&) { return fake::Response::text(200, "p"); });
  for (const std::string& p : {proxy.url(), proxy.host_port()}) {
    NetConfig c = plain_config();
    c.proxy = p;
    auto client = client_for(c);
    HttpRequest r;
    r.url = server.base_url() + "/p";
    auto res = client->send_blocking(r);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_TRUE(via_proxy(server.journal().back())) << p;
  }
  NetConfig bypass = plain_config();
  bypass.proxy = proxy.url();
  bypass.no_proxy = "127.0.0.1";
  HttpRequest r;
  r.url = server.base_url() + "/p";
  ASSERT_TRUE(client_for(bypass)->send_blocking(r));
  EXPECT_FALSE(via_proxy(server.journal().back()));
  NetConfig unusable = plain_config();
  unusable.proxy = "ftp://nope:21";  // ignored: the client connects directly
  ASSERT_TRUE(client_for(unusable)->send_blocking(r));
  EXPECT_FALSE(via_proxy(server.journal().back()));
}

// A stand-in PAC worker answering every query with a fixed answer.
struct FakePacWorker {
  PacSender channel;
  pac::PacReceiver receiver;
  std::atomic<bool> stop{false};
  std::vector<std::string> urls;
  std::thread thread;
  explicit FakePacWorker(std::optional<std::string> answer) {
    std::tie(channel, receiver) = pac::make_pac_channel();
    thread = std::thread([this, answer] {
      while (!stop) {
        PacRequest req;
        if (receiver.receive_for(std::chrono::milliseconds(10), req) != pac::PacReceiver::Status::Received) continue;
        urls.push_back(req.url);
        req.reply.send(answer);
      }
    });
  }
  ~FakePacWorker() {
    stop = true;
    thread.join();
  }
};

TEST(HttpClientProxy, PacAnswerChoosesTheProxyPerDestination) {
  if (!test::Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy not installed";
  test::Tinyproxy proxy;
  fake::Server server;
  server.route("GET", "/p", [](const fake::Request&) { return fake::Response::text(200, "p"); });
  HttpRequest r;
  r.url = server.base_url() + "/p?q=1";
  {
    FakePacWorker worker(proxy.url());
    NetConfig c = plain_config();
    c.proxy.reset();
    c.pac = std::make_shared<PacHandle>(worker.channel);
    auto client = client_for(c);
    ASSERT_TRUE(client->send_blocking(r));
    EXPECT_TRUE(via_proxy(server.journal().back()));
    ASSERT_TRUE(client->send_blocking(r));  // answered from the cache
    EXPECT_EQ(worker.urls, std::vector<std::string>{server.base_url() + "/"});
  }
  {
    FakePacWorker worker(std::nullopt);  // DIRECT
    NetConfig c = plain_config();
    c.proxy.reset();
    c.pac = std::make_shared<PacHandle>(worker.channel);
    ASSERT_TRUE(client_for(c)->send_blocking(r));
    EXPECT_FALSE(via_proxy(server.journal().back()));
  }
}

// A stand-in PAC worker that takes every question and never answers.
struct SilentPacWorker {
  PacSender channel;
  pac::PacReceiver receiver;
  std::mutex mu;
  std::vector<PacRequest> held;  // kept unanswered until the end
  std::atomic<bool> stop{false};
  std::thread thread;
  SilentPacWorker() {
    std::tie(channel, receiver) = pac::make_pac_channel();
    thread = std::thread([this] {
      while (!stop) {
        PacRequest req;
        if (receiver.receive_for(std::chrono::milliseconds(10), req) != pac::PacReceiver::Status::Received) continue;
        std::lock_guard lock(mu);
        held.push_back(std::move(req));
      }
    });
  }
  std::size_t questions() {
    std::lock_guard lock(mu);
    return held.size();
  }
  ~SilentPacWorker() {
    stop = true;
    thread.join();
  }
};

// Each request waits for its own PAC answer and gives up on its own limit,
// however many wait at once; then it connects directly.
TEST(HttpClientProxy, PacWaitsRunSideBySide) {
  fake::Server server;
  server.route("GET", "/p", [](const fake::Request&) { return fake::Response::text(200, "p"); });
  SilentPacWorker worker;
  constexpr auto kWait = 2s;
  NetConfig c = plain_config();
  c.proxy.reset();
  c.pac = std::make_shared<PacHandle>(worker.channel, PacHandle::Clock{}, kWait);
  auto client = client_for(c);
  constexpr int kRequests = 4;
  std::vector<std::future<std::pair<HttpResult, std::chrono::steady_clock::duration>>> results;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto done = std::make_shared<std::promise<std::pair<HttpResult, std::chrono::steady_clock::duration>>>();
    results.push_back(done->get_future());
    HttpRequest r;
    r.url = server.base_url() + "/p?n=" + std::to_string(i);
    client->send(r, [done, start](HttpResult res) {
      done->set_value({std::move(res), std::chrono::steady_clock::now() - start});
    });
  }
  for (auto& f : results) {
    auto [res, took] = f.get();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_GE(took, kWait);
    // One after another they would end after 2, 4, 6 and 8 s.
    EXPECT_LT(took, kWait + 3s);
  }
  EXPECT_EQ(worker.questions(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(server.requests("GET", "/p").size(), static_cast<std::size_t>(kRequests));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The managed proxy and the PAC answers replace the environment's proxy
// variables: its NO_PROXY sends nothing direct. Only the managed bypass list
// does, and a bypassed host never waits for PAC.
TEST(HttpClientProxy, ManagedProxyChoiceReplacesTheEnvironment) {
  if (!test::Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy not installed";
  test::Tinyproxy proxy;
  fake::Server server;
  server.route("GET", "/p", [](const fake::Request&) { return fake::Response::text(200, "p"); });
  ScopedEnv upper("NO_PROXY", "127.0.0.1,localhost");
  ScopedEnv lower("no_proxy", "127.0.0.1,localhost");
  FakePacWorker worker(proxy.url());
  struct Case {
    const char* name;
    std::optional<std::string> proxy;
    bool pac;
    std::optional<std::string> no_proxy;
    bool via;
  };
  const Case cases[] = {
      {"managed proxy", proxy.url(), false, std::nullopt, true},
      {"managed proxy, other hosts bypassed", proxy.url(), false, "tarsel.example", true},
      {"managed proxy, this host bypassed", proxy.url(), false, "127.0.0.0/8", false},
      {"PAC proxy", std::nullopt, true, std::nullopt, true},
      {"PAC proxy, this host bypassed", std::nullopt, true, "127.0.0.1", false},
  };
  HttpRequest r;
  r.url = server.base_url() + "/p";
  for (const auto& c : cases) {
    NetConfig net = plain_config();
    net.proxy = c.proxy;
    net.no_proxy = c.no_proxy;
    if (c.pac) net.pac = std::make_shared<PacHandle>(worker.channel);
    auto res = client_for(net)->send_blocking(r);
    ASSERT_TRUE(res) << c.name << ": " << res.error().text;
    EXPECT_EQ(via_proxy(server.journal().back()), c.via) << c.name;
  }
  EXPECT_EQ(worker.urls.size(), 1u);  // the bypassed host never asked
}

// A client leaves no thread behind: dropped from outside, its thread is gone
// when the drop returns; dropped inside its own callback, it ends right after.
TEST(HttpClient, ADroppedClientLeavesNoThread) {
  fake::Server server;
  server.route("GET", "/a", [](const fake::Request&) { return fake::Response::text(200, "a"); });
  FakePacWorker worker(std::nullopt);
  NetConfig c = plain_config();
  c.proxy.reset();
  c.pac = std::make_shared<PacHandle>(worker.channel);
  HttpRequest r;
  r.url = server.base_url() + "/a";
  const std::size_t before = thread_count();
  {
    auto client = client_for(c);
    ASSERT_TRUE(client->send_blocking(r));
    ASSERT_TRUE(client->send_blocking(r));
  }
  EXPECT_EQ(thread_count(), before);

  auto client = client_for(c);
  std::promise<bool> done;
  client->send(r, [&, keep = std::optional<HttpClientPtr>(client)](HttpResult res) mutable {
    keep.reset();  // the last handle, gone inside its own callback
    done.set_value(res.has_value());
  });
  client.reset();
  EXPECT_TRUE(done.get_future().get());
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (thread_count() != before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(thread_count(), before);
}

// A call awaited with a plain callback has no event loop of its own to wait
// on: it takes send()'s road, and awaiting it starts no thread pool.
TEST(HttpClient, APlainCallbackIsAnsweredWithoutALoop) {
  fake::Server server;
  server.route("GET", "/n", [](const fake::Request& r) { return fake::Response::text(200, r.query); });
  auto client = client_for(plain_config());
  HttpRequest warm;
  warm.url = server.base_url() + "/n?warm";
  ASSERT_TRUE(client->send_blocking(warm));  // the connection is pooled, the client idle
  const std::size_t before = thread_count();
  for (int i = 0; i < 3; ++i) {
    std::promise<HttpResult> done;
    HttpRequest r;
    r.url = server.base_url() + "/n?" + std::to_string(i);
    async_http_send(*client, std::move(r), [&done](HttpResult x) { done.set_value(std::move(x)); });
    auto answer = done.get_future();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << i;
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->body, std::to_string(i));
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(CaFile, SizeLimitAndMalformedSections) {
  test::TempDir tmp;
  const std::string cert = std::string(ZT_FIXTURES_DIR) + "/net/test-ca.pem";
  auto one = load_ca_file(cert);
  ASSERT_EQ(one.size(), 1u);
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string pem = read(cert);
  const auto write = [&](const std::string& name, const std::string& text) {
    const auto p = (tmp.path() / name).string();
    std::ofstream(p) << text;
    return p;
  };
  // Padding before the section keeps it valid PEM at exactly 1 MiB.
  std::string exact = std::string(1048576 - pem.size(), '\n') + pem;
  EXPECT_EQ(load_ca_file(write("exact.pem", exact)).size(), 1u);
  EXPECT_TRUE(load_ca_file(write("over.pem", "\n" + exact)).empty());
  EXPECT_EQ(load_ca_file(write("two.pem", pem + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + pem)).size(), 2u);
  EXPECT_TRUE(load_ca_file(write("broken.pem", pem + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n")).empty());
  EXPECT_TRUE(load_ca_file(write("der.bin", std::string("\x30\x82\x01\x00", 4))).empty());
  EXPECT_TRUE(load_ca_file((tmp.path() / "missing.pem").string()).empty());

  NetConfig c = plain_config();
  c.ca_file = cert;
  EXPECT_TRUE(build_tarsel_client(c, false));
}

}  // namespace
}  // namespace zelvane::net
