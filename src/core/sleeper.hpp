#pragma once
// Sleeping inside coroutines on the asynchronous runtime, behind a seam so
// that a test of a 30-minute wait runs in milliseconds (see
// tests/support/fake_sleeper.hpp). Kept apart from time.hpp because Asio is
// heavy to compile.
//
// A sleep ends early when its task is cancelled: the awaiting coroutine then
// sees boost::system::system_error with boost::asio::error::operation_aborted,
// as with any Asio operation.
//
// Threading: sleep_for may be awaited from any number of coroutines on any
// executors at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace zelvane::core {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Resumes on the awaiting coroutine's executor once d has passed on the
  // steady clock; a zero or negative d still yields once.
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) = 0;
};

// Real sleeps on Asio steady timers.
class SteadySleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override;
};

// The process-wide real sleeper.
Sleeper& steady_sleeper();

}  // namespace zelvane::core
