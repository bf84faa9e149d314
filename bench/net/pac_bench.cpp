// Proxy auto-config cost: FindProxyForURL through the PAC worker for a
// generated ~50 KB corporate-style script (host lists, shExpMatch, isInNet,
// dnsDomainIs), with DNS answered instantly by an injected resolver and then
// from the worker's own cache; and a cached answer in PacHandle::resolve.
// Reports the median and the 99th percentile per query as counters (µs).
// When libpacparser is installed, BM_PacWorkerBesidePacparser runs the same
// script through it and through the worker in alternating rounds (the side
// that goes first alternates too) and prints
// the worker's time per query over libpacparser's (its dnsResolve answers at
// once too, from a function the script gets appended, since it has no
// resolver to inject).
// Run: build/ci/bench/zt_net_bench --benchmark_filter=Pac

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#ifdef ZT_HAVE_PACPARSER
#include <pacparser.h>
#endif

#include "net/pac/channel.hpp"
#include "net/pac/worker.hpp"
#include "net/pac_handle.hpp"

namespace {

using namespace zelvane;
namespace pac = zelvane::net::pac;
using Clock = std::chrono::steady_clock;

// Domain lists and rules in the shape large organisations ship: a long
// bypass list walked with dnsDomainIs, URL globs, then address ranges.
std::string corporate_script() {
  std::string s = "// generated corporate proxy script\nvar DIRECT_DOMAINS = [\n";
  for (int i = 0; i < 900; ++i) s += fmt::format("  \".intranet{}.corp-example.net\",\n", i);
  s += "  \".corp-example.net\"\n];\nvar PROXY_A = \"PROXY proxy-a.corp-example.net:8080; DIRECT\";\n"
       "var PROXY_B = \"PROXY proxy-b.corp-example.net:3128; PROXY proxy-a.corp-example.net:8080\";\n"
       "function inDirectList(host) {\n"
       "  for (var i = 0; i < DIRECT_DOMAINS.length; i++) {\n"
       "    if (dnsDomainIs(host, DIRECT_DOMAINS[i])) return true;\n"
       "  }\n  return false;\n}\n"
       "function FindProxyForURL(url, host) {\n"
       "  host = host.toLowerCase();\n"
       "  if (isPlainHostName(host) || host === \"localhost\") return \"DIRECT\";\n"
       "  if (inDirectList(host)) return \"DIRECT\";\n";
  for (int i = 0; i < 250; ++i)
    s += fmt::format("  if (shExpMatch(url, \"*://*.partner{}.example.org/*\")) return PROXY_{};\n", i,
                     i % 2 ? 'A' : 'B');
  for (int i = 0; i < 60; ++i)
    s += fmt::format("  if (isInNet(host, \"10.{}.0.0\", \"255.255.0.0\")) return \"DIRECT\";\n", 100 + i);
  s += "  if (isInNet(host, \"192.168.0.0\", \"255.255.0.0\")) return \"DIRECT\";\n"
       "  if (shExpMatch(host, \"*.cdn.*\")) return PROXY_B;\n"
       "  return PROXY_A;\n}\n";
  return s;
}

// Answers every name at once with a public-looking address, so that each
// query walks the whole script to the final return.
std::vector<std::string> instant_resolve(const std::string& host) {
  const auto h = std::hash<std::string>{}(host);
  return {fmt::format("198.51.{}.{}", (h >> 8) % 256, h % 254 + 1)};
}

struct Worker {
  pac::PacSender sender;
  std::size_t script_bytes = 0;
  std::string script;
};

Worker& worker() {
  static Worker* w = [] {
    auto* out = new Worker();
    auto script = corporate_script();
    out->script_bytes = script.size();
    out->script = script;
    auto [tx, rx] = pac::make_pac_channel();
    out->sender = std::move(tx);
    pac::PacWorkerOptions options;
    options.env.resolve = instant_resolve;
    if (!pac::spawn_pac_worker(std::move(rx), [script] { return core::Result<std::string>(script); },
                               std::move(options)))
      out->sender = {};
    return out;
  }();
  return *w;
}

bool ask(pac::PacSender& sender, const std::string& host, pac::PacAnswer& got) {
  auto [reply, answer] = pac::make_pac_reply();
  if (!sender.send(pac::PacRequest{std::move(reply), "https://" + host + "/", host})) return false;
  return answer.wait_until(Clock::now() + std::chrono::seconds(5), got) == pac::PacReplyReceiver::Outcome::Answered;
}

void set_percentiles(benchmark::State& st, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_PacWorkerFindProxy(benchmark::State& st) {
  auto& w = worker();
  std::vector<std::string> hosts;
  for (int i = 0; i < 64; ++i) hosts.push_back(fmt::format("www.site{}.example.com", i));
  pac::PacAnswer got;
  // The first round loads nothing new but fills the worker's DNS cache.
  for (const auto& h : hosts) {
    if (!ask(w.sender, h, got) || !got) {
      st.SkipWithError("the PAC worker gave no proxy answer");
      return;
    }
  }
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    if (!ask(w.sender, hosts[i++ % hosts.size()], got)) {
      st.SkipWithError("the PAC worker did not answer");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  set_percentiles(st, us);
  st.counters["script_kB"] = static_cast<double>(w.script_bytes) / 1024.0;
}
BENCHMARK(BM_PacWorkerFindProxy)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PacHandleCached(benchmark::State& st) {
  net::PacHandle handle(worker().sender);
  const std::string url = "https://files.site1.example.com/api/v1/items?page=2";
  if (!handle.resolve(url)) {  // the warm-up query fills the cache
    st.SkipWithError("the PAC worker gave no proxy answer");
    return;
  }
  std::vector<double> us;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto answer = handle.resolve(url);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(answer);
  }
  set_percentiles(st, us);
}
BENCHMARK(BM_PacHandleCached)->Unit(benchmark::kNanosecond);

#ifdef ZT_HAVE_PACPARSER
void BM_PacWorkerBesidePacparser(benchmark::State& st) {
  auto& w = worker();
  static const bool parsed = [&] {
    if (pacparser_init() == 0) return false;
    const std::string script = w.script + "\nfunction dnsResolve(host) { return \"198.51.100.7\"; }\n";
    return pacparser_parse_pac_string(script.c_str()) != 0;
  }();
  if (!parsed) {
    st.SkipWithError("libpacparser did not take the script");
    return;
  }
  std::vector<std::string> hosts, urls;
  for (int i = 0; i < 64; ++i) {
    hosts.push_back(fmt::format("www.site{}.example.com", i));
    urls.push_back("https://" + hosts.back() + "/");
  }
  pac::PacAnswer got;
  for (const auto& h : hosts) {  // fills the worker's DNS cache
    if (!ask(w.sender, h, got) || !got) {
      st.SkipWithError("the PAC worker gave no proxy answer");
      return;
    }
  }
  const auto by_worker = [&] {
    for (const auto& h : hosts) {
      if (!ask(w.sender, h, got) || !got) {
        st.SkipWithError("the PAC worker did not answer");
        return false;
      }
    }
    return true;
  };
  const auto by_pacparser = [&] {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const char* answer = pacparser_find_proxy(urls[i].c_str(), hosts[i].c_str());
      if (answer == nullptr) {
        st.SkipWithError("libpacparser gave no answer");
        return false;
      }
      benchmark::DoNotOptimize(answer);
    }
    return true;
  };
  Clock::duration in_worker{}, in_pacparser{};
  bool worker_first = true;
  for (auto _ : st) {
    // Each turn starts with the other side, so neither always runs on the
    // caches the other has just warmed (or cooled).
    for (int k = 0; k < 2; ++k) {
      const bool worker_now = (k == 0) == worker_first;
      const auto a = Clock::now();
      if (!(worker_now ? by_worker() : by_pacparser())) return;
      (worker_now ? in_worker : in_pacparser) += Clock::now() - a;
    }
    worker_first = !worker_first;
  }
  const double queries = static_cast<double>(st.iterations()) * static_cast<double>(hosts.size());
  const auto per_query = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / queries; };
  st.counters["worker_us"] = per_query(in_worker);
  st.counters["pacparser_us"] = per_query(in_pacparser);
  st.counters["worker/pacparser"] = per_query(in_worker) / per_query(in_pacparser);
  st.counters["script_kB"] = static_cast<double>(w.script_bytes) / 1024.0;
}
BENCHMARK(BM_PacWorkerBesidePacparser)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
