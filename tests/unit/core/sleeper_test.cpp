#include "core/sleeper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_sleeper.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelvane::test::FakeClock;
using zelvane::test::FakeSleeper;

TEST(SteadySleeper, SleepsOnTheRealClock) {
  asio::io_context io;
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await zelvane::core::steady_sleeper().sleep_for(20ms);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(FakeSleeper, ThirtyMinuteWaitsEndWhenTheClockPassesThem) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  asio::io_context io;
  std::string order;
  auto sleep_then_mark = [&](std::chrono::minutes d, char mark) -> asio::awaitable<void> {
    co_await sleeper.sleep_for(d);
    order += mark;
  };
  asio::co_spawn(io, sleep_then_mark(30min, 'b'), asio::detached);
  asio::co_spawn(io, sleep_then_mark(10min, 'a'), asio::detached);
  io.poll();
  EXPECT_EQ(sleeper.waiting(), 2u);

  clock.advance(9min);
  io.poll();
  EXPECT_EQ(order, "");
  clock.advance(1min);
  io.poll();
  EXPECT_EQ(order, "a");
  clock.advance(19min + 59s);
  io.poll();
  EXPECT_EQ(order, "a");
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(sleeper.waiting(), 0u);
}

TEST(FakeSleeper, OneJumpWakesInDeadlineOrderAndZeroStillYields) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  asio::io_context io;
  std::string order;
  auto sleep_then_mark = [&](std::chrono::seconds d, char mark) -> asio::awaitable<void> {
    co_await sleeper.sleep_for(d);
    order += mark;
  };
  asio::co_spawn(io, sleep_then_mark(3s, 'c'), asio::detached);
  asio::co_spawn(io, sleep_then_mark(1s, 'a'), asio::detached);
  asio::co_spawn(io, sleep_then_mark(2s, 'b'), asio::detached);
  io.poll();
  clock.advance(1h);
  io.poll();
  EXPECT_EQ(order, "abc");

  io.restart();  // it ran out of work above
  asio::co_spawn(io, sleep_then_mark(0s, 'z'), asio::detached);
  io.poll();
  EXPECT_EQ(order, "abcz");
}

TEST(FakeSleeper, KeepsRunBlockedUntilAnotherThreadAdvancesTheClock) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleeper.sleep_for(10min);
        done = true;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  while (sleeper.waiting() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(10min);
  runner.join();  // run() returns only once the sleep has ended
  EXPECT_TRUE(done);
}

TEST(FakeSleeper, CancellationEndsTheSleepWithOperationAborted) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  asio::io_context io;
  asio::cancellation_signal signal;
  bool aborted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await sleeper.sleep_for(1h);
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  ASSERT_EQ(sleeper.waiting(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(sleeper.waiting(), 0u);
  clock.advance(2h);  // nothing left to wake
  io.poll();
}

// The shape of the background update loop: a long sleep, work handed to a
// thread pool and awaited, another long sleep, over and over. Run both with
// the test thread polling and with io_context::run() on a thread of its own,
// where sleeps begin on one thread while the clock is advanced on another.
asio::awaitable<int> on_the_pool() { co_return 1; }

asio::awaitable<void> sleep_work_sleep(FakeSleeper& sleeper, asio::thread_pool& pool, std::atomic<int>& rounds) {
  co_await sleeper.sleep_for(30s);
  while (true) {
    co_await asio::co_spawn(pool, on_the_pool(), asio::use_awaitable);
    ++rounds;
    co_await sleeper.sleep_for(6h);
  }
}

TEST(FakeSleeper, DrivesALoopThatHandsWorkToAPoolBetweenSleeps) {
  for (const bool own_thread : {false, true}) {
    SCOPED_TRACE(own_thread ? "io.run() on a thread" : "io.poll() on the test thread");
    FakeClock clock;
    FakeSleeper sleeper(clock);
    asio::io_context io;
    asio::thread_pool pool(2);
    std::atomic<int> rounds = 0;
    asio::co_spawn(io, sleep_work_sleep(sleeper, pool, rounds), asio::detached);
    std::thread runner;
    if (own_thread) runner = std::thread([&] { io.run(); });
    auto settle = [&](int want) {
      // Until the loop has done its round and sleeps again.
      while (rounds < want || sleeper.waiting() == 0) {
        if (!own_thread) io.poll();
        std::this_thread::yield();
      }
    };
    settle(0);
    clock.advance(30s);
    settle(1);
    for (int i = 2; i <= 50; ++i) {
      clock.advance(6h);
      settle(i);
    }
    EXPECT_EQ(sleeper.waiting(), 1u);
    io.stop();
    if (runner.joinable()) runner.join();
    pool.join();
  }
}

// Completions that move the clock themselves, and sleeps that begin while
// another thread keeps advancing it: the waiters list changes under wake().
TEST(FakeSleeper, WakesThatAdvanceTheClockAgainAndSleepsStartedDuringWake) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  asio::io_context io;
  std::atomic<int> done = 0;
  auto chain = [&](int depth) -> asio::awaitable<void> {
    for (int i = 0; i < depth; ++i) {
      co_await sleeper.sleep_for(std::chrono::seconds(1 + i % 3));
      clock.advance(1s);  // wakes others from inside a completion
    }
    ++done;
  };
  for (int i = 0; i < 40; ++i) asio::co_spawn(io, chain(20), asio::detached);
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
  while (done < 40) {
    clock.advance(1s);
    std::this_thread::yield();
  }
  for (auto& r : runners) r.join();
  EXPECT_EQ(sleeper.waiting(), 0u);
}

// Cancelling sleeps from another thread while the clock wakes them: each
// sleep ends exactly once, either way.
TEST(FakeSleeper, CancellationRacingWithWakeEndsEachSleepOnce) {
  FakeClock clock;
  FakeSleeper sleeper(clock);
  asio::io_context io;
  constexpr int kSleeps = 200;
  std::vector<asio::cancellation_signal> signals(kSleeps);
  std::atomic<int> ended = 0;
  std::atomic<int> aborted = 0;
  for (auto& signal : signals) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            co_await sleeper.sleep_for(1min);
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) ++aborted;
          }
          ++ended;
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }
  io.poll();
  ASSERT_EQ(sleeper.waiting(), static_cast<std::size_t>(kSleeps));
  // Signals are emitted on the io thread, as Asio requires; the clock moves
  // on the test thread at the same time.
  std::thread runner([&] {
    for (std::size_t i = 0; i < signals.size(); i += 2) {
      asio::post(io, [&signal = signals[i]] { signal.emit(asio::cancellation_type::terminal); });
    }
    io.run();
  });
  clock.advance(1min);
  runner.join();
  EXPECT_EQ(ended, kSleeps);
  EXPECT_LE(aborted, kSleeps / 2);
  EXPECT_EQ(sleeper.waiting(), 0u);
}

// A sleep still pending when its io_context goes away is dropped with it, in
// either order of destruction, and its coroutine frame is freed.
TEST(FakeSleeper, PendingSleepsGoAwayWithTheirIoContext) {
  for (const bool sleeper_first : {false, true}) {
    SCOPED_TRACE(sleeper_first ? "sleeper destroyed first" : "io_context destroyed first");
    FakeClock clock;
    std::weak_ptr<int> frame_alive;
    auto sleeper = std::make_unique<FakeSleeper>(clock);
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *io,
        [&, witness = std::make_shared<int>(0)]() -> asio::awaitable<void> {
          frame_alive = witness;
          co_await sleeper->sleep_for(6h);
          ADD_FAILURE() << "resumed";
        },
        asio::detached);
    io->poll();
    ASSERT_EQ(sleeper->waiting(), 1u);
    ASSERT_FALSE(frame_alive.expired());
    io->stop();
    if (sleeper_first) sleeper.reset();
    io.reset();
    EXPECT_TRUE(frame_alive.expired());
    if (sleeper) {
      EXPECT_EQ(sleeper->waiting(), 0u);
    }
    clock.advance(7h);  // nothing left to wake
  }
}

}  // namespace
