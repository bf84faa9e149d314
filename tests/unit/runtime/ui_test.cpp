/*
 * Tests the queue that carries work from other threads to the main thread over GLib's default main
 * context. post hands over a closure and returns, while call waits for the closure's result, so
 * most tests issue call from std::async threads and serve it on the test thread. Results come back
 * as core::Result, with an exception turned into an error. A waiting caller is released by the
 * loop, by run_pending or by close.
 */
#include "runtime/ui.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace zelvane::runtime {
namespace {

// Iterates the default main context, as the GTK loop would, until pred holds.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // FALSE means do not block: this drains what is ready and returns, so that pred and the
    // deadline get their turn.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::ui::reset_for_tests();
    runtime::ui::init();
  }
  void TearDown() override {
    // Leave nothing queued for the next test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    runtime::ui::reset_for_tests();
  }
};

TEST_F(UiTest, CallOnTheMainThreadRunsInlineEvenWithoutALoop) {
  const auto me = std::this_thread::get_id();
  // Queuing this call would block for good, because nothing iterates the context yet. The 7 shows
  // that it ran directly on this thread.
  auto r = runtime::ui::call([&] { return std::this_thread::get_id() == me ? 7 : 0; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  // A nested call inside a posted task does not wait on itself either.
  std::atomic<int> nested{0};
  // A failed nested call stores -1, which also ends the pump below, so the failure shows at once
  // instead of after the time limit.
  ASSERT_TRUE(runtime::ui::post([&] { nested = runtime::ui::call([] { return 5; }).value_or(-1); }));
  ASSERT_TRUE(pump_until([&] { return nested.load() != 0; }));
  EXPECT_EQ(nested.load(), 5);
}

TEST_F(UiTest, WorkPostedFromWorkersRunsOnTheMainThreadInOrder) {
  const auto main_id = std::this_thread::get_id();
  // Needs no lock: the closures run on the thread that later reads it.
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  std::thread worker([&] {
    EXPECT_FALSE(runtime::ui::is_main_thread());
    for (int i = 0; i < 50; ++i) {
      // i is copied because the loop variable is gone by the time the closure runs.
      runtime::ui::post([&, i] {
        if (std::this_thread::get_id() != main_id) all_on_main = false;
        order.push_back(i);
      });
    }
  });
  // Joining before pumping works because post does not wait for its closure. With call in its
  // place, the worker and this thread would wait for each other.
  worker.join();
  ASSERT_TRUE(pump_until([&] { return order.size() == 50; }));
  EXPECT_TRUE(all_on_main.load());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST_F(UiTest, CallFromAWorkerReturnsTheMainThreadResult) {
  const auto main_id = std::this_thread::get_id();
  auto value = std::async(std::launch::async, [&] {
    return runtime::ui::call([&] { return std::this_thread::get_id() == main_id ? std::string("main") : std::string("other"); });
  });
  auto status = std::async(std::launch::async, [] { return runtime::ui::call([] {}); });
  auto flattened = std::async(std::launch::async, [] {
    // A closure that itself returns a Result is not wrapped twice: its error becomes the error of
    // call.
    return runtime::ui::call([]() -> core::Result<int> { return core::fail("busy"); });
  });
  auto thrown = std::async(std::launch::async, [] {
    return runtime::ui::call([]() -> int { throw std::runtime_error("boom"); });
  });
  // All four must be ready before any get(), because get() on an unfinished call would block the
  // very thread that has to serve it.
  ASSERT_TRUE(pump_until([&] {
    using namespace std::chrono_literals;
    return value.wait_for(0s) == std::future_status::ready && status.wait_for(0s) == std::future_status::ready &&
           flattened.wait_for(0s) == std::future_status::ready && thrown.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(value.get().value_or(""), "main");
  EXPECT_TRUE(status.get().has_value());
  auto f = flattened.get();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "busy");
  auto t = thrown.get();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "boom");
}

TEST_F(UiTest, ClosingWakesWaitingWorkersAndRefusesNewWork) {
  std::atomic<bool> ran{false};
  auto waiting = std::async(std::launch::async, [&] { return runtime::ui::call([&] { ran = true; return 1; }); });
  // Nobody iterates the loop: the worker would wait forever without close().
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runtime::ui::close();
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), runtime::ui::kClosedText);
  // The queued closure is dropped, not run late, so the caller's error can be taken to mean that
  // nothing happened.
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(runtime::ui::post([] {}));
  // Asked from another thread, since a call on the main thread takes the inline path instead of
  // the queue.
  auto late = std::async(std::launch::async, [] { return runtime::ui::call([] { return 2; }); }).get();
  ASSERT_FALSE(late.has_value());
}

TEST_F(UiTest, RunPendingServesWaitingWorkersWithoutTheLoop) {
  auto waiting = std::async(std::launch::async, [] { return runtime::ui::call([] { return 3; }); });
  // run_pending is repeated because the worker may not have queued its call when the first round
  // runs.
  ASSERT_TRUE(test::eventually([&] {
    runtime::ui::run_pending();
    return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(waiting.get().value_or(0), 3);
}

}  // namespace
}  // namespace zelvane::runtime
