// Requests per second for small GETs to the fake Tarsel server over one
// pooled keep-alive connection: our HttpClient (send_blocking, so each request
// also pays the hop to the transfer thread) beside a bare libcurl easy handle
// reused in a loop, which is the floor the client is measured against.
// Run: build/ci/bench/zt_net_bench --benchmark_filter=Get

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <set>
#include <string>

#include "fake_tarsel/server.hpp"
#include "net/http_client.hpp"
#include "net/net_config.hpp"

namespace {

using namespace zelvane;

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

void BM_HttpClientGet(benchmark::State& st) {
  auto& server = bench_server();
  net::NetConfig cfg;
  cfg.user_agent = net::default_user_agent();
  cfg.proxy = std::string();  // direct: no explicit proxy and no PAC
  auto client = net::build_tarsel_client(cfg, true);
  if (!client) {
    st.SkipWithError(client.error().c_str());
    return;
  }
  const std::string url = server.base_url() + "/ping";
  server.clear_journal();
  std::int64_t done = 0;
  for (auto _ : st) {
    for (int i = 0; i < kRequests; ++i) {
      net::HttpRequest req;
      req.url = url;
      auto res = (*client)->send_blocking(std::move(req));
      if (!res || res->status != 200) {
        st.SkipWithError(res ? "unexpected status" : res.error().text.c_str());
        return;
      }
      benchmark::DoNotOptimize(res->body.data());
    }
    done += kRequests;
  }
  st.counters["req/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["conns"] = connections_used(server);
}
BENCHMARK(BM_HttpClientGet)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_PlainCurlGet(benchmark::State& st) {
  auto& server = bench_server();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  const std::string url = server.base_url() + "/ping";
  std::string body;
  server.clear_journal();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  std::int64_t done = 0;
  for (auto _ : st) {
    for (int i = 0; i < kRequests; ++i) {
      body.clear();
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        st.SkipWithError("plain libcurl request failed");
        curl_easy_cleanup(easy);
        return;
      }
      benchmark::DoNotOptimize(body.data());
    }
    done += kRequests;
  }
  curl_easy_cleanup(easy);
  st.counters["req/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["conns"] = connections_used(server);
}
BENCHMARK(BM_PlainCurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
