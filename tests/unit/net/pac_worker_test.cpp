// The worker thread: load timing on a manual clock, answers in order, the
// script kept across a failed reload, and the end of the thread.

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "support/log_capture.hpp"
#include "net/pac/worker.hpp"
#include "support/process.hpp"

namespace zelvane::net::pac {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so. The wait polls the real
// queue so that requests are still taken at once.
class ManualClock final : public PacClock {
 public:
  SteadyTime now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  PacReceiver::Status wait(PacReceiver& rx, std::chrono::nanoseconds limit, PacRequest& out) override {
    const SteadyTime until = now() + limit;
    {
      std::lock_guard lock(mu_);
      limits_.push_back(limit);
    }
    while (true) {
      const auto st = rx.receive_for(1ms, out);
      if (st != PacReceiver::Status::TimedOut) return st;
      if (now() >= until) return st;
    }
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  std::vector<std::chrono::nanoseconds> limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  std::mutex mu_;
  SteadyTime t_{std::chrono::hours(100)};
  std::vector<std::chrono::nanoseconds> limits_;
};

// Hands out the scripted texts in turn and records when it was called.
struct ScriptedLoader {
  std::mutex mu;
  std::vector<core::Result<std::string>> texts;
  std::vector<SteadyTime> calls;
  PacClock* clock = nullptr;

  PacLoader loader() {
    return [this]() -> core::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back(clock->now());
      const std::size_t i = std::min(calls.size() - 1, texts.size() - 1);
      return texts[i];
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

std::string proxy_script(const std::string& name) {
  return "function FindProxyForURL(url, host) {\n"
         "  if (host === 'loop') { while (true) {} }\n"
         "  return 'PROXY " + name + ":1';\n}\n";
}

PacAnswer ask(PacSender& tx, const std::string& host, std::chrono::milliseconds limit = 5s) {
  auto [reply, rx] = make_pac_reply();
  EXPECT_TRUE(tx.send(PacRequest{std::move(reply), "http://" + host + "/", host}));
  PacAnswer answer;
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + limit, answer), PacReplyReceiver::Outcome::Answered)
      << host;
  return answer;
}

PacWorkerOptions fast_options(PacClock* clock) {
  PacWorkerOptions o;
  o.limits.load_budget = 300ms;
  o.limits.request_budget = 300ms;
  o.clock = clock;
  return o;
}

TEST(PacWorker, FirstLoadComesBeforeTheFirstQueuedRequest) {
  ManualClock clock;
  ScriptedLoader loader;
  loader.clock = &clock;
  loader.texts = {proxy_script("first")};
  auto [tx, rx] = make_pac_channel();
  auto [reply, answer_rx] = make_pac_reply();
  ASSERT_TRUE(tx.send(PacRequest{std::move(reply), "http://h/", "h"}));
  std::thread worker(run_pac_worker, std::move(rx), loader.loader(), fast_options(&clock));
  PacAnswer answer;
  EXPECT_EQ(answer_rx.wait_until(std::chrono::steady_clock::now() + 5s, answer), PacReplyReceiver::Outcome::Answered);
  EXPECT_EQ(answer, "http://first:1");
  tx = PacSender();
  worker.join();
}

TEST(PacWorker, ReloadTimingAndScriptKeptOnFailure) {
  test::LogCapture logs;
  ManualClock clock;
  ScriptedLoader loader;
  loader.clock = &clock;
  loader.texts = {std::string("var nothing = 1;"), proxy_script("second"), core::fail("PAC indirilemedi: HTTP 404 Not Found")};
  const SteadyTime t0 = clock.now();
  auto [tx, rx] = make_pac_channel();
  std::thread worker(run_pac_worker, std::move(rx), loader.loader(), fast_options(&clock));

  ASSERT_TRUE(test::eventually([&] { return loader.count() == 1; }));
  EXPECT_EQ(ask(tx, "h"), std::nullopt);  // nothing loaded: direct
  clock.advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loader.count(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return loader.count() == 2; }));
  EXPECT_EQ(ask(tx, "h"), "http://second:1");
  clock.advance(1799s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loader.count(), 2u);
  clock.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return loader.count() == 3; }));
  EXPECT_EQ(ask(tx, "h"), "http://second:1");  // the failed reload kept it
  clock.advance(1800s);
  ASSERT_TRUE(test::eventually([&] { return loader.count() == 4; }));

  tx = PacSender();
  worker.join();
  {
    std::lock_guard lock(loader.mu);
    ASSERT_EQ(loader.calls.size(), 4u);
    EXPECT_EQ(loader.calls[1] - t0, 60s);
    EXPECT_EQ(loader.calls[2] - t0, 1860s);
    EXPECT_EQ(loader.calls[3] - t0, 3660s);
  }
  std::vector<std::pair<log::Level, std::string>> lines;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, "zelvane::net");
    lines.emplace_back(r.level, r.message);
  }
  const std::vector<std::pair<log::Level, std::string>> expected{
      {log::Level::Warn, "PAC yüklenemedi: PAC betiğinde FindProxyForURL yok"},
      {log::Level::Info, "PAC yüklendi"},
      {log::Level::Warn, "PAC yüklenemedi: PAC indirilemedi: HTTP 404 Not Found"},
      {log::Level::Warn, "PAC yüklenemedi: PAC indirilemedi: HTTP 404 Not Found"},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(clock.limits().front(), std::chrono::nanoseconds(60s));
}

TEST(PacWorker, WaitNeverFallsBelowTenMilliseconds) {
  ManualClock clock;
  ScriptedLoader loader;
  loader.clock = &clock;
  loader.texts = {core::fail("down")};
  auto [tx, rx] = make_pac_channel();
  std::thread worker(run_pac_worker, std::move(rx), loader.loader(), fast_options(&clock));
  ASSERT_TRUE(test::eventually([&] { return loader.count() == 1; }));
  clock.advance(59s + 995ms);
  EXPECT_EQ(ask(tx, "h"), std::nullopt);  // the loop comes round 5 ms before the reload
  ASSERT_TRUE(test::eventually([&] { return clock.limits().size() >= 2; }));
  EXPECT_EQ(clock.limits()[1], std::chrono::nanoseconds(10ms));
  tx = PacSender();
  worker.join();
}

TEST(PacWorker, RequestsInOrderHostileOnesStoppedAbandonedRepliesIgnored) {
  test::LogCapture logs;
  auto [tx, rx] = make_pac_channel();
  PacWorkerOptions o = fast_options(nullptr);
  std::thread worker(run_pac_worker, std::move(rx), [] { return core::Result<std::string>(proxy_script("p")); }, o);
  // An asker that stopped waiting: its answer is dropped, the worker goes on.
  {
    auto [reply, gone] = make_pac_reply();
    ASSERT_TRUE(tx.send(PacRequest{std::move(reply), "http://loop/", "loop"}));
  }
  std::vector<PacReplyReceiver> waiting;
  for (const char* h : {"loop", "a", "loop", "b"}) {
    auto [reply, r] = make_pac_reply();
    ASSERT_TRUE(tx.send(PacRequest{std::move(reply), std::string("http://") + h + "/", h}));
    waiting.push_back(std::move(r));
  }
  const std::optional<std::string> expected[] = {std::nullopt, "http://p:1", std::nullopt, "http://p:1"};
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    PacAnswer a;
    ASSERT_EQ(waiting[i].wait_until(std::chrono::steady_clock::now() + 10s, a), PacReplyReceiver::Outcome::Answered);
    EXPECT_EQ(a, expected[i]) << i;
  }
  tx = PacSender();
  worker.join();
  int timeouts = 0;
  for (const auto& m : logs.messages()) timeouts += m == "PAC değerlendirme hatası (loop): execution timeout";
  EXPECT_EQ(timeouts, 3);
}

TEST(PacWorker, EndsWhenEverySenderIsGoneAndRepliesToNothingAfter) {
  auto [tx, rx] = make_pac_channel();
  PacSender second = tx;
  std::thread worker(run_pac_worker, std::move(rx), [] { return core::Result<std::string>(proxy_script("p")); },
                     PacWorkerOptions{});
  EXPECT_EQ(ask(tx, "h"), "http://p:1");
  tx = PacSender();
  EXPECT_EQ(ask(second, "h"), "http://p:1");
  second = PacSender();
  worker.join();  // within the current 30-minute wait
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      std::getline(f, n);
      names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

TEST(PacWorker, SpawnedThreadIsNamedAndEndsWithTheChannel) {
  auto [tx, rx] = make_pac_channel();
  ASSERT_TRUE(spawn_pac_worker(std::move(rx), [] { return core::Result<std::string>(proxy_script("s")); }).has_value());
  EXPECT_EQ(ask(tx, "h"), "http://s:1");
  auto count = [] {
    auto n = thread_names();
    return std::count(n.begin(), n.end(), "zelvane-pac");
  };
  EXPECT_EQ(count(), 1);
  tx = PacSender();
  EXPECT_TRUE(test::eventually([&] { return count() == 0; }, 5s));
}

TEST(PacChannel, ClosedQueueRefusesAndDroppedReplyIsSeen) {
  PacSender orphan;
  {
    auto [tx, rx] = make_pac_channel();
    orphan = tx;
  }
  auto [reply, r] = make_pac_reply();
  EXPECT_FALSE(orphan.send(PacRequest{std::move(reply), "http://h/", "h"}));
  PacAnswer a;
  EXPECT_EQ(r.wait_until(std::chrono::steady_clock::now() + 5s, a), PacReplyReceiver::Outcome::Dropped);
  auto [reply2, r2] = make_pac_reply();
  EXPECT_EQ(r2.wait_until(std::chrono::steady_clock::now() + 20ms, a), PacReplyReceiver::Outcome::TimedOut);
}

}  // namespace
}  // namespace zelvane::net::pac
