// Latency from the fake server sending a chat message on the WebSocket to the
// notification backend being asked to show it, through the program's own
// wiring: a State connected to the real live subsystem (the other subsystems
// are stand-ins), the session started as the shell starts it, event dispatch
// and the notify centre. At 1 and at 200 events per second; reports the
// median and the 99th percentile as counters.
// Run: build/ci/bench/zt_live_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "live/bg_shared.hpp"
#include "live/live_subsystem.hpp"
#include "live/notification.hpp"
#include "net/token_store.hpp"
#include "runtime/runtime.hpp"
#include "shell/session.hpp"
#include "shell/state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_subsystems.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zelvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "tok-bench-000000000000";

class NoTokens final : public net::TokenStore {
 public:
  std::optional<std::string> get_token(std::string_view) override { return std::nullopt; }
  core::Status set_token(std::string_view, std::string_view) override { return {}; }
  void delete_token(std::string_view) override {}
};

// The backend end of the road: each message's body is the steady time it was
// sent at, so a show call yields its latency.
class TimingNotifier final : public live::Notifier {
 public:
  explicit TimingNotifier(test::FakeClock& center_clock) : center_clock_(center_clock) {}
  live::NotifierCaps capabilities() const override { return {}; }
  core::Status show(const live::Notification& n) override {
    const auto now = Clock::now();
    // The centre's burst guard would stand a summary in for all but the first
    // few of a flood: its clock moves on past the guard's window with every
    // show, so the next message is shown too.
    center_clock_.advance(live::NotifyCenter::kBurstWindow + 1s);
    std::int64_t sent = 0;
    try {
      sent = std::stoll(n.body);
    } catch (...) {
      return {};  // not one of ours (a summary or a system notice)
    }
    std::lock_guard lock(mu);
    latencies_us.push_back(std::chrono::duration<double, std::micro>(now - Clock::time_point(Clock::duration(sent))).count());
    cv.notify_all();
    return {};
  }
  void close(const std::string&) override {}
  const char* backend_name() const override { return "bench"; }
  void set_default_icon(std::optional<std::string>) override {}

  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies_us;

 private:
  test::FakeClock& center_clock_;
};

void BM_EventToNotifier(benchmark::State& st) {
  const int rate = static_cast<int>(st.range(0));
  const int count = static_cast<int>(st.range(1));
  test::TempDir dir;
  fake::FakeTarsel tarsel;
  tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = ""});
  tarsel.add_token(kToken, "u-1");
  shell::State::Init init;
  init.data_dir = dir.path() / "data";
  init.log_dir = dir.path() / "logs";
  init.settings_path = dir.path() / "settings.json";
  init.tokens = std::make_shared<NoTokens>();
  init.lang = core::Lang::En;
  shell::State state(std::move(init));
  auto runtime = std::move(*runtime::Runtime::start());
  test::FakeSubsystems others;
  live::LiveSubsystem live(state, *runtime);
  others.connect(state, {.live = &live});

  test::FakeClock center_clock;
  auto notifier = std::make_shared<TimingNotifier>(center_clock);
  live::install_notify_center(state, notifier, &center_clock);

  shell::start_session(state, tarsel.base_url(), kToken, "u-1");
  // A first run takes the feed as history: push once its catch-up is over,
  // which the event loop's first badge fetch shows.
  if (!tarsel.server().wait_for_ws(1) || !tarsel.server().wait_for_request("GET", "/api/v1/home/badges", 15s)) {
    st.SkipWithError("the session did not connect");
    shell::stop_session(state);
    runtime->stop();
    return;
  }

  int seq = 0;
  for (auto _ : st) {
    {
      std::lock_guard lock(notifier->mu);
      notifier->latencies_us.clear();
    }
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now();
    for (int i = 0; i < count; ++i, ++seq) {
      std::this_thread::sleep_until(next);
      tarsel.push_event("chat.message",
                        {{"id", "m-" + std::to_string(seq)},
                         {"conversationId", "c-" + std::to_string(seq)},
                         {"seq", seq},
                         {"sender", {{"id", "u-2"}, {"name", "Grace"}}},
                         {"body", std::to_string(Clock::now().time_since_epoch().count())}});
      next += period;
    }
    std::unique_lock lock(notifier->mu);
    if (!notifier->cv.wait_for(lock, 30s, [&] { return static_cast<int>(notifier->latencies_us.size()) >= count; })) {
      const std::string text = "only " + std::to_string(notifier->latencies_us.size()) + " of " +
                               std::to_string(count) + " messages reached the notifier";
      st.SkipWithError(text.c_str());
      break;
    }
  }
  std::vector<double> sorted;
  {
    std::lock_guard lock(notifier->mu);
    sorted = notifier->latencies_us;
  }
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty()) {
    st.counters["median_us"] = sorted[sorted.size() / 2];
    st.counters["p99_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  }
  shell::stop_session(state);
  live::set_default_bg_hooks({});
  runtime->stop();
}

BENCHMARK(BM_EventToNotifier)->Args({1, 5})->Args({200, 400})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
