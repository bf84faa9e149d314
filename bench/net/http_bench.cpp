// Requests per second for small GETs to the fake Tarsel server over one
// pooled keep-alive connection: our HttpClient beside a bare libcurl easy
// handle reused in a loop, which is the floor the client is measured against.
// BM_ClientBesidePlainCurlGet runs the client's roads and plain libcurl in
// alternating rounds of 1,000 within one benchmark, so a busy machine slows
// all alike, and prints each road's ratio to plain libcurl: send_blocking,
// send with a callback, and the road every Tarsel session call takes (a
// coroutine on the shared runtime awaiting tarsel_send). It runs twice: with
// the server inside the bench process, and with the fake-tarsel program as
// the server, as the client meets a real one (another process, whose threads
// the scheduler treats apart).
// Run: build/ci/bench/zt_net_bench '--benchmark_filter=Get'

#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_tarsel/server.hpp"
#include "net/http_client.hpp"
#include "net/net_config.hpp"
#include "net/tarsel.hpp"
#include "net/tarsel_async.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"

namespace {

using namespace zelvane;
using BenchClock = std::chrono::steady_clock;

constexpr int kRequests = 1000;
constexpr const char* kToken = "bench-token-0123456789abcdef";

// What the roads ask for, and of whom.
struct Target {
  std::string base_url;
  std::string path;
  fake::Server* in_process = nullptr;  // null for a server in another process
};

fake::Server& bench_server() {
  static fake::Server* server = [] {
    auto* s = new fake::Server();
    s->route("GET", "/ping", [](const fake::Request&) { return fake::Response::json(200, R"({"ok":true})"); });
    return s;
  }();
  return *server;
}

Target in_process_target() { return {bench_server().base_url(), "/ping", &bench_server()}; }

// The fake-tarsel program, started once and ended with the bench. Its
// smallest signed-in call stands in for /ping: a short JSON answer.
std::optional<Target> other_process_target() {
  static std::unique_ptr<test::Child> child;
  static std::string base_url;
  if (!child) {
    child = std::make_unique<test::Child>(ZT_FAKE_TARSEL_PROGRAM, std::vector<std::string>{"--token", kToken},
                                          std::map<std::string, std::optional<std::string>>{});
    const bool up = test::eventually(
        [&] {
          const std::string out = child->output();
          const auto eol = out.find('\n');
          if (eol == std::string::npos) return false;
          base_url = out.substr(0, eol);
          return true;
        },
        std::chrono::seconds(10));
    if (!up || !base_url.starts_with("http://")) {
      child.reset();
      return std::nullopt;
    }
  }
  return Target{base_url, "/api/v1/me", nullptr};
}

// Distinct connections the server saw since the last call: 1 when the
// keep-alive connection was reused throughout.
double connections_used(fake::Server& server) {
  std::set<std::uint64_t> ids;
  for (const auto& r : server.journal()) ids.insert(r.connection);
  server.clear_journal();
  return static_cast<double>(ids.size());
}

net::HttpClientPtr bench_client(benchmark::State& st) {
  net::NetConfig cfg;
  cfg.user_agent = net::default_user_agent();
  cfg.proxy = std::string();  // direct: no explicit proxy and no PAC
  auto client = net::build_tarsel_client(cfg, true);
  if (!client) {
    st.SkipWithError("cannot build the client");
    return nullptr;
  }
  return *client;
}

// kRequests GETs through the client, with a session's headers; false on any
// failure.
bool client_round(net::HttpClient& client, const net::TarselSession& session, const std::string& path,
                  bool blocking) {
  for (int i = 0; i < kRequests; ++i) {
    net::HttpRequest req = net::tarsel_request(session, "GET", path);
    net::HttpResult res;
    if (blocking) {
      res = client.send_blocking(std::move(req));
    } else {
      // The asynchronous road: the answer comes back from the transfer thread.
      std::promise<net::HttpResult> done;
      auto fut = done.get_future();
      client.send(std::move(req), [&done](net::HttpResult r) { done.set_value(std::move(r)); });
      res = fut.get();
    }
    if (!res || res->status != 200) return false;
    benchmark::DoNotOptimize(res->body.data());
  }
  return true;
}

// kRequests calls the way a session makes them: a coroutine on the runtime's
// io_context awaiting tarsel_send, resumed on the runtime's workers.
boost::asio::awaitable<bool> session_calls(net::TarselSession session, std::string path) {
  for (int i = 0; i < kRequests; ++i) {
    auto r = co_await net::tarsel_send(session, net::tarsel_request(session, "GET", path));
    if (!r || r->status != 200) co_return false;
    benchmark::DoNotOptimize(r->body.data());
  }
  co_return true;
}

bool session_round(runtime::Runtime& rt, const net::TarselSession& session, const std::string& path) {
  auto done = boost::asio::co_spawn(rt.io(), session_calls(session, path), boost::asio::use_future);
  return done.get();
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One easy handle reused in a loop, sending what a session's request sends,
// with the options the client sets.
struct PlainCurl {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  explicit PlainCurl(const std::string& url) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy = curl_easy_init();
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
    headers = curl_slist_append(headers, "X-Client: desktop");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // What the client sets on every transfer: without CURLOPT_NOSIGNAL each
    // one would set and restore SIGPIPE's handler, a cost the client avoids.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, net::default_user_agent().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  }
  ~PlainCurl() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  bool round() {
    for (int i = 0; i < kRequests; ++i) {
      body.clear();
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
          status != 200)
        return false;
      benchmark::DoNotOptimize(body.data());
    }
    return true;
  }
};

void run_client(benchmark::State& st, bool blocking) {
  const Target target = in_process_target();
  auto client = bench_client(st);
  if (!client) return;
  const auto session = net::new_tarsel_session(target.base_url, kToken, client);
  target.in_process->clear_journal();
  std::int64_t done = 0;
  for (auto _ : st) {
    if (!client_round(*client, session, target.path, blocking)) {
      st.SkipWithError("a client request failed");
      return;
    }
    done += kRequests;
  }
  st.counters["req/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["conns"] = connections_used(*target.in_process);
}

void BM_HttpClientGet(benchmark::State& st) { run_client(st, true); }
BENCHMARK(BM_HttpClientGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpClientSendGet(benchmark::State& st) { run_client(st, false); }
BENCHMARK(BM_HttpClientSendGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCurlGet(benchmark::State& st) {
  const Target target = in_process_target();
  PlainCurl plain(target.base_url + target.path);
  target.in_process->clear_journal();
  std::int64_t done = 0;
  for (auto _ : st) {
    if (!plain.round()) {
      st.SkipWithError("plain libcurl request failed");
      return;
    }
    done += kRequests;
  }
  st.counters["req/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["conns"] = connections_used(*target.in_process);
}
BENCHMARK(BM_PlainCurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

// All in one run, alternating, each timed on its own: req/s of the blocking
// road, send with a callback, the sessions' coroutine road and plain libcurl,
// and each road's ratio to plain libcurl.
void BM_ClientBesidePlainCurlGet(benchmark::State& st, bool other_process) {
  const std::optional<Target> target = other_process ? other_process_target() : in_process_target();
  if (!target) {
    st.SkipWithError("cannot start " ZT_FAKE_TARSEL_PROGRAM);
    return;
  }
  auto client = bench_client(st);
  if (!client) return;
  auto rt = runtime::Runtime::start();
  if (!rt) {
    st.SkipWithError("cannot start the runtime");
    return;
  }
  const std::string& path = target->path;
  const auto session = net::new_tarsel_session(target->base_url, kToken, client);
  PlainCurl plain(target->base_url + path);
  BenchClock::duration in_blocking{}, in_send{}, in_session{}, in_plain{};
  std::int64_t rounds = 0;
  for (auto _ : st) {
    // The server keeps every request it gets: emptied between rounds, its
    // journal never grows into a copy of thousands of entries that would
    // stall the server inside whichever road is being timed. (The other
    // process's journal only grows, alike for every road.)
    if (target->in_process) target->in_process->clear_journal();
    // Each round starts with the next road, so that none always runs first
    // (on a fresh connection state) or last.
    const std::array<std::function<bool()>, 4> roads = {
        [&] { return client_round(*client, session, path, true); },
        [&] { return client_round(*client, session, path, false); }, [&] { return session_round(**rt, session, path); },
        [&] { return plain.round(); }};
    const std::array<BenchClock::duration*, 4> into = {&in_blocking, &in_send, &in_session, &in_plain};
    for (std::size_t k = 0; k < roads.size(); ++k) {
      const std::size_t road = (static_cast<std::size_t>(rounds) + k) % roads.size();
      const auto start = BenchClock::now();
      const bool ok = roads[road]();
      *into[road] += BenchClock::now() - start;
      if (!ok) {
        st.SkipWithError(road == 3 ? "plain libcurl request failed" : "a client request failed");
        return;
      }
    }
    ++rounds;
  }
  const auto rate = [&](BenchClock::duration d) {
    return static_cast<double>(rounds * kRequests) / std::chrono::duration<double>(d).count();
  };
  st.counters["client_req/s"] = rate(in_blocking);
  st.counters["send_req/s"] = rate(in_send);
  st.counters["session_req/s"] = rate(in_session);
  st.counters["curl_req/s"] = rate(in_plain);
  st.counters["client/curl"] = rate(in_blocking) / rate(in_plain);
  st.counters["send/curl"] = rate(in_send) / rate(in_plain);
  st.counters["session/curl"] = rate(in_session) / rate(in_plain);
  if (target->in_process) target->in_process->clear_journal();
}
BENCHMARK_CAPTURE(BM_ClientBesidePlainCurlGet, in_process, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ClientBesidePlainCurlGet, other_process, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
