#include "core/sleeper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <thread>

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

}  // namespace
