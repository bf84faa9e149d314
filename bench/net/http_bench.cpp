// Requests per second for small GETs to the fake Tarsel server over one
// pooled keep-alive connection: our HttpClient beside a bare libcurl easy
// handle reused in a loop, which is the floor the client is measured against.
// BM_ClientBesidePlainCurl runs the client's roads and plain libcurl in
// alternating rounds of 1,000 within one benchmark, so a busy machine slows
// all alike, and prints each road's ratio to plain libcurl: send_blocking,
// send with a callback, and the road every Tarsel session call takes (a
// coroutine on the shared runtime awaiting tarsel_send).
// Run: build/ci/bench/zt_net_bench --benchmark_filter=Get

#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <string>

#include "fake_tarsel/server.hpp"
#include "net/http_client.hpp"
#include "net/net_config.hpp"
#include "net/tarsel_async.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace zelvane;
using BenchClock = std::chrono::steady_clock;

constexpr int kRequests = 1000;

fake::Server& bench_server() {
  static fake::Server* server = [] {
    auto* s = new fake::Server();
    s->route("GET", "/ping", [](const fake::Request&) { return fake::Response::json(200, R"({"ok":true})"); });
    return s;
  }();
  return *server;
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

// kRequests GETs through the client; false on any failure.
bool client_round(net::HttpClient& client, const std::string& url, bool blocking) {
  for (int i = 0; i < kRequests; ++i) {
    net::HttpRequest req;
    req.url = url;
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
boost::asio::awaitable<bool> session_calls(net::TarselSession session) {
  for (int i = 0; i < kRequests; ++i) {
    auto r = co_await net::tarsel_send(session, net::tarsel_request(session, "GET", "/ping"));
    if (!r || r->status != 200) co_return false;
    benchmark::DoNotOptimize(r->body.data());
  }
  co_return true;
}

bool session_round(runtime::Runtime& rt, const net::TarselSession& session) {
  auto done = boost::asio::co_spawn(rt.io(), session_calls(session), boost::asio::use_future);
  return done.get();
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct PlainCurl {
  CURL* easy = nullptr;
  std::string body;
  explicit PlainCurl(const std::string& url) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  }
  ~PlainCurl() { curl_easy_cleanup(easy); }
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
  auto& server = bench_server();
  auto client = bench_client(st);
  if (!client) return;
  const std::string url = server.base_url() + "/ping";
  server.clear_journal();
  std::int64_t done = 0;
  for (auto _ : st) {
    if (!client_round(*client, url, blocking)) {
      st.SkipWithError("a client request failed");
      return;
    }
    done += kRequests;
  }
  st.counters["req/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["conns"] = connections_used(server);
}

void BM_HttpClientGet(benchmark::State& st) { run_client(st, true); }
BENCHMARK(BM_HttpClientGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpClientSendGet(benchmark::State& st) { run_client(st, false); }
BENCHMARK(BM_HttpClientSendGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCurlGet(benchmark::State& st) {
  auto& server = bench_server();
  PlainCurl plain(server.base_url() + "/ping");
  server.clear_journal();
  std::int64_t done = 0;
  for (auto _ : st) {
    if (!plain.round()) {
      st.SkipWithError("plain libcurl request failed");
      return;
    }
    done += kRequests;
  }
  st.counters["req/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["conns"] = connections_used(server);
}
BENCHMARK(BM_PlainCurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

// All in one run, alternating, each timed on its own: req/s of the blocking
// road, send with a callback, the sessions' coroutine road and plain libcurl,
// and each road's ratio to plain libcurl.
void BM_ClientBesidePlainCurlGet(benchmark::State& st) {
  auto& server = bench_server();
  auto client = bench_client(st);
  if (!client) return;
  auto rt = runtime::Runtime::start();
  if (!rt) {
    st.SkipWithError("cannot start the runtime");
    return;
  }
  const std::string url = server.base_url() + "/ping";
  const auto session = net::new_tarsel_session(server.base_url(), "bench-token", client);
  PlainCurl plain(url);
  BenchClock::duration in_blocking{}, in_send{}, in_session{}, in_plain{};
  std::int64_t rounds = 0;
  for (auto _ : st) {
    // The server keeps every request it gets: emptied between rounds, its
    // journal never grows into a copy of thousands of entries that would
    // stall the server inside whichever road is being timed.
    server.clear_journal();
    // Each round starts with the next road, so that none always runs first
    // (on a fresh connection state) or last.
    const std::array<std::function<bool()>, 4> roads = {
        [&] { return client_round(*client, url, true); }, [&] { return client_round(*client, url, false); },
        [&] { return session_round(**rt, session); }, [&] { return plain.round(); }};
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
  server.clear_journal();
}
BENCHMARK(BM_ClientBesidePlainCurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
