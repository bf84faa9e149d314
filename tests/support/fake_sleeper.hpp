#pragma once
// A Sleeper driven by a FakeClock: a sleep ends when a test advances the
// clock past its deadline, so long waits cost no real time. A pending sleep
// counts as outstanding work of its executor, like a real timer, so
// io_context::run() does not return while something sleeps.
//
//   FakeClock clock;  FakeSleeper sleeper(clock);
//   co_spawn(io, code_under_test(sleeper), detached);
//   io.poll();  clock.advance(30min);  io.poll();
//
// Threading: the clock may be advanced from any thread; woken coroutines
// resume on their own executors. Sleeps still pending when their io_context
// is destroyed end with it, without resuming, as a real timer's would; the
// sleeper and the io_context may be destroyed in either order once the
// io_context has stopped running.

#include <cstddef>
#include <memory>

#include "core/sleeper.hpp"
#include "support/fake_clock.hpp"

namespace zelvane::test {

class FakeSleeper final : public core::Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock);
  ~FakeSleeper() override;
  FakeSleeper(const FakeSleeper&) = delete;
  FakeSleeper& operator=(const FakeSleeper&) = delete;

  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override;

  // Sleeps not yet ended: lets a test wait until the code under test sleeps.
  std::size_t waiting() const;

  struct State;

 private:
  FakeClock& clock_;
  std::shared_ptr<State> state_;
  std::uint64_t listener_;
};

}  // namespace zelvane::test
