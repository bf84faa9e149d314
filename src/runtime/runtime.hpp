#pragma once
// The shared asynchronous runtime: one Asio io_context served by a few worker
// threads, beside a thread pool for blocking work (transfers, scans, hashing,
// keyring calls). Asio stays out of this header; code that spawns coroutines
// includes Asio itself and uses io().
//
// Threading: post and post_blocking from any thread. stop() and
// stop_within() from any thread but a worker; on the main thread they keep
// running ui hand-offs while they wait, so a worker inside ui::call cannot
// deadlock the shutdown.

#include <chrono>
#include <functional>
#include <memory>

#include "core/error.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zelvane::runtime {

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;   // 0: half the cores, within 2..4
    unsigned blocking = 0;  // 0: the number of cores, at least 4
  };

  static core::Result<std::unique_ptr<Runtime>> start(Options options);
  static core::Result<std::unique_ptr<Runtime>> start() { return start(Options{}); }
  ~Runtime();  // stops
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() noexcept;
  boost::asio::thread_pool& blocking_pool() noexcept;

  // Runs task on a worker / on the blocking pool; false once stopping.
  // An exception escaping a task is logged, never propagated.
  bool post(std::function<void()> task);
  bool post_blocking(std::function<void()> task);

  unsigned worker_count() const noexcept;
  unsigned blocking_count() const noexcept;
  bool in_worker() const noexcept;  // the calling thread is one of the workers

  // Ends every thread; queued work that has not started is dropped. Idempotent.
  void stop();
  // As stop, but waits at most `limit` for running work to end: false when a
  // thread is still busy (a blocking call that hangs). Such a runtime is left
  // to the ending process: destroying it then leaks it instead of waiting.
  bool stop_within(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::runtime
