// Latency from the fake server sending an event on the WebSocket to the
// background connection handing it to the dispatch hook, at 1 and at 200
// events per second. Reports the median and the 99th percentile as counters.
// Run: build/ci/bench/zt_live_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "live/session_handle.hpp"
#include "net/http_client.hpp"
#include "net/token_store.hpp"
#include "runtime/runtime.hpp"
#include "shell/state.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zelvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoTokens final : public net::TokenStore {
 public:
  std::optional<std::string> get_token(std::string_view) override { return std::nullopt; }
  core::Status set_token(std::string_view, std::string_view) override { return {}; }
  void delete_token(std::string_view) override {}
};

void BM_EventToDispatch(benchmark::State& st) {
  const int rate = static_cast<int>(st.range(0));
  const int count = static_cast<int>(st.range(1));
  test::TempDir dir;
  fake::FakeTarsel tarsel;
  tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = ""});
  tarsel.add_token("tok-bench-000000000000", "u-1");
  shell::State::Init init;
  init.data_dir = dir.path();
  init.settings_path = dir.path() / "settings.json";
  init.tokens = std::make_shared<NoTokens>();
  shell::State state(std::move(init));
  auto runtime = std::move(*shell::Runtime::start());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies_us;
  live::BgHooks hooks;
  hooks.dispatch_event = [&](live::BgShared&, std::string_view, const nlohmann::ordered_json& v, bool catch_up) {
    if (catch_up || !v.is_object() || !v.contains("sent")) return false;
    const auto sent = Clock::time_point(Clock::duration(v["sent"].get<std::int64_t>()));
    std::lock_guard lock(mu);
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    cv.notify_all();
    return false;
  };
  net::ClientSettings cs;
  cs.http1_only = true;
  auto client = *net::make_http_client(cs);
  auto bg = live::make_bg_shared(state, {tarsel.base_url(), "tok-bench-000000000000", "u-1", client, client}, hooks);
  auto handle = live::make_session_handle(state, bg);
  state.session.set(std::make_shared<shell::SessionHandle>(handle));
  (void)live::start_background(*runtime, handle);
  if (!tarsel.server().wait_for_ws(1)) {
    st.SkipWithError("no WebSocket");
    return;
  }
  std::this_thread::sleep_for(100ms);

  for (auto _ : st) {
    {
      std::lock_guard lock(mu);
      latencies_us.clear();
    }
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      tarsel.push_event("bench", {{"sent", Clock::now().time_since_epoch().count()}});
      next += period;
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return static_cast<int>(latencies_us.size()) >= count; });
  }
  std::vector<double> sorted = latencies_us;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    st.counters["median_us"] = sorted[sorted.size() / 2];
    st.counters["p99_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  }
  handle.stop->stop();
  runtime->stop();
}

BENCHMARK(BM_EventToDispatch)->Args({1, 5})->Args({200, 400})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
