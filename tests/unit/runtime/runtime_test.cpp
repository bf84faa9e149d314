/*
 * Exercises the runtime's worker threads, blocking pool, io context and shutdown with real
 * threads. Work enters through post, post_blocking or co_spawn on io(), and the tests follow its
 * progress through atomics polled by test::eventually. The fixture resets and initialises the ui
 * queue on the test thread before each test, so that thread is the main one that ui::call reaches.
 * Shutdown is tried both with tasks that wait for the main thread and with a blocking task that
 * does not return.
 */
#include "runtime/runtime.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/ui.hpp"
#include "support/process.hpp"

namespace zelvane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::ui::reset_for_tests();
    runtime::ui::init();
  }
  void TearDown() override { runtime::ui::reset_for_tests(); }
};

TEST_F(RuntimeTest, RunsTasksOnWorkersAndBlockingPoolAndSurvivesThrowingTasks) {
  auto rt = Runtime::start();
  ASSERT_TRUE(rt.has_value()) << rt.error().text();
  Runtime& r = **rt;
  EXPECT_GE(r.worker_count(), 2u);
  EXPECT_LE(r.worker_count(), 4u);
  EXPECT_GE(r.blocking_count(), 4u);
  EXPECT_FALSE(r.in_worker());

  std::atomic<int> on_worker{0};
  std::atomic<int> blocking_done{0};
  // With at most four workers, eight faults would be enough to lose all of them if a fault ended
  // its thread. The counters reach 8 only if both pools keep serving after an exception.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(r.post([] { throw std::runtime_error("task fault"); }));
    ASSERT_TRUE(r.post([&] {
      if (r.in_worker()) ++on_worker;
    }));
    ASSERT_TRUE(r.post_blocking([&] {
      // Threads of the blocking pool are not workers, so in_worker() is false here, as it is on
      // the test thread.
      if (!r.in_worker()) ++blocking_done;
    }));
  }
  ASSERT_TRUE(r.post_blocking([] { throw std::logic_error("blocking fault"); }));
  EXPECT_TRUE(test::eventually([&] { return on_worker.load() == 8 && blocking_done.load() == 8; }, 10s));
}

TEST_F(RuntimeTest, CoroutinesAndTimersRunOnTheIoContext) {
  auto rt = Runtime::start({.workers = 2, .blocking = 1});
  ASSERT_TRUE(rt.has_value());
  std::atomic<bool> done{false};
  asio::co_spawn(
      (*rt)->io(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // Awaiting suspends the coroutine instead of holding a thread for the 20 ms.
        co_await timer.async_wait(asio::use_awaitable);
        done = true;
      },
      asio::detached);
  EXPECT_TRUE(test::eventually([&] { return done.load(); }, 10s));
}

TEST_F(RuntimeTest, StopOnTheMainThreadServesWorkersWaitingForIt) {
  auto rt = Runtime::start({.workers = 2, .blocking = 2});
  ASSERT_TRUE(rt.has_value());
  std::atomic<int> answered{0};
  std::atomic<int> started{0};
  auto ask_main = [&] {
    ++started;
    // Gives the test thread time to enter stop(), so that the calls normally arrive while it is
    // already waiting for the tasks.
    std::this_thread::sleep_for(30ms);
    if (runtime::ui::call([] { return 1; }).value_or(0) == 1) ++answered;
  };
  ASSERT_TRUE((*rt)->post(ask_main));
  ASSERT_TRUE((*rt)->post_blocking(ask_main));
  ASSERT_TRUE(test::eventually([&] { return started.load() == 2; }, 10s));
  // No main loop runs here: stop() itself must serve the two calls.
  (*rt)->stop();
  // A call refused during shutdown would fall back to 0 and not be counted, so 2 means that both
  // tasks got their answer before stop() returned.
  EXPECT_EQ(answered.load(), 2);
  EXPECT_FALSE((*rt)->post([] {}));
  EXPECT_FALSE((*rt)->post_blocking([] {}));
  (*rt)->stop();  // idempotent
}

TEST_F(RuntimeTest, StopWithinGivesUpOnAHungBlockingCallAndStopsOnceItEnds) {
  auto rt = Runtime::start({.workers = 2, .blocking = 2});
  ASSERT_TRUE(rt.has_value());
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  // A keyring call or a transfer that does not come back.
  ASSERT_TRUE((*rt)->post_blocking([&] {
    entered = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(test::eventually([&] { return entered.load(); }, 10s));
  // The wait ends with the task still running, yet the runtime already refuses new work: a stop
  // that timed out is not undone.
  EXPECT_FALSE((*rt)->stop_within(50ms));
  EXPECT_FALSE((*rt)->post([] {}));
  release = true;
  // Adding milliseconds::max() to the current time would overflow the clock's count, so
  // stop_within has to treat it as a wait without limit.
  EXPECT_TRUE((*rt)->stop_within(std::chrono::milliseconds::max()));
  EXPECT_TRUE((*rt)->stop_within(0ms));  // already ended
}

}  // namespace
}  // namespace zelvane::runtime
