// The only translation unit of the shell that includes Asio.

#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/processors.hpp"
#include "runtime/ui.hpp"

namespace asio = boost::asio;

namespace zelvane::runtime {

// io is declared first so that it is destroyed last, after the guard, the pool and the worker
// threads that refer to it.
struct Runtime::Impl {
  asio::io_context io{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::optional<asio::thread_pool> pool;
  std::vector<std::thread> workers;
  // Copied at start because a std::thread loses its id once joined; in_worker can still search
  // this list while the joiner is working through workers.
  std::vector<std::thread::id> worker_ids;
  unsigned blocking = 0;
  std::atomic<bool> stopping{false};
  std::once_flag stopped;
  // The threads are joined on a helper, which outlives a stop that gave up.
  std::mutex join_mu;
  std::condition_variable join_cv;
  bool joined = false;
  std::optional<std::thread> joiner;
  std::once_flag joiner_joined;
};

namespace {

void run_guarded(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(log::target::app, "task failed: {}", e.what());
  } catch (...) {
    log::error(log::target::app, "task failed");
  }
}

// Linux allows 15 characters in a thread name. The prefix takes 11, which leaves four digits for
// the index; a longer name would be refused and the thread would keep its old one.
void worker_loop(asio::io_context& io, unsigned index) {
  const std::string name = "zelvane-rt-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  // A handler that throws (a coroutine's own code, a completion handler)
  // must not take the worker with it.
  for (;;) {
    try {
      // With the guard held, run returns normally only after io has been stopped. After an
      // exception it may simply be called again, without a restart.
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error(log::target::app, "runtime handler failed: {}", e.what());
    } catch (...) {
      log::error(log::target::app, "runtime handler failed");
    }
  }
}

}  // namespace

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  if (stop_within(std::chrono::milliseconds::max())) return;
  // A thread still hangs in a blocking call: its objects must outlive it.
  (void)impl_.release();
}

core::Result<std::unique_ptr<Runtime>> Runtime::start(Options options) {
  const unsigned cores = core::usable_processors();
  // Examples: 2 cores give 1, raised to 2 workers; 6 cores give 3; 16 cores give 8, lowered to 4.
  const unsigned workers = options.workers ? options.workers : std::clamp(cores / 2, 2u, 4u);
  const unsigned blocking = options.blocking ? options.blocking : std::max(cores, 4u);
  auto impl = std::make_unique<Impl>();
  // Without this guard a worker would find no work, return from run and end before the first post.
  impl->guard.emplace(impl->io.get_executor());
  try {
    impl->pool.emplace(blocking);
    impl->blocking = blocking;
    for (unsigned i = 0; i < workers; ++i) {
      impl->workers.emplace_back(worker_loop, std::ref(impl->io), i + 1);
      impl->worker_ids.push_back(impl->workers.back().get_id());
    }
  } catch (const std::system_error& e) {
    // Workers started before the failure are still running, and destroying a joinable std::thread
    // terminates the process. Wrapping the half-built Impl lets stop join them first.
    auto rt = std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
    rt->stop();
    return core::fail(std::string("cannot start the runtime threads: ") + e.what());
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

asio::io_context& Runtime::io() noexcept { return impl_->io; }

asio::thread_pool& Runtime::blocking_pool() noexcept { return *impl_->pool; }

// True means queued, not run: a stop that begins after the check still drops the task.
bool Runtime::post(std::function<void()> task) {
  if (impl_->stopping.load()) return false;
  asio::post(impl_->io, [task = std::move(task)] { run_guarded(task); });
  return true;
}

bool Runtime::post_blocking(std::function<void()> task) {
  if (impl_->stopping.load() || !impl_->pool) return false;
  // Pool threads do not go through worker_loop, so run_guarded is the only catch around a blocking
  // task.
  asio::post(*impl_->pool, [task = std::move(task)] { run_guarded(task); });
  return true;
}

unsigned Runtime::worker_count() const noexcept { return static_cast<unsigned>(impl_->workers.size()); }

unsigned Runtime::blocking_count() const noexcept { return impl_->blocking; }

bool Runtime::in_worker() const noexcept {
  const auto me = std::this_thread::get_id();
  return std::find(impl_->worker_ids.begin(), impl_->worker_ids.end(), me) != impl_->worker_ids.end();
}

void Runtime::stop() { (void)stop_within(std::chrono::milliseconds::max()); }

// The first caller starts the shutdown; later or concurrent callers skip that step and wait with
// their own limit, so a call that returned false can be followed by another.
bool Runtime::stop_within(std::chrono::milliseconds limit) {
  Impl& impl = *impl_;
  std::call_once(impl.stopped, [&impl] {
    impl.stopping = true;
    impl.guard.reset();
    impl.io.stop();
    if (impl.pool) impl.pool->stop();
    // Joining has no timeout, so it happens on a thread of its own that the caller can stop
    // waiting for. That thread uses impl by reference, so Impl must stay alive until it has ended.
    impl.joiner.emplace([&impl] {
      if (impl.pool) impl.pool->join();
      for (auto& t : impl.workers) {
        if (t.joinable()) t.join();
      }
      std::lock_guard lock(impl.join_mu);
      impl.joined = true;
      impl.join_cv.notify_all();
    });
  });
  // Adding milliseconds::max() to now would overflow the clock's finer tick count, so "no limit"
  // maps to the largest time point instead.
  const auto deadline = limit == std::chrono::milliseconds::max()
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + limit;
  // On the main thread the wait keeps serving ui::call from tasks that are
  // still finishing.
  const bool main = ui::is_main_thread();
  std::unique_lock lock(impl.join_mu);
  while (!impl.joined) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (main) {
      // The tasks run without join_mu, otherwise the joiner could not report the end while one of
      // them is running.
      lock.unlock();
      ui::run_pending();
      lock.lock();
    }
    // A newly queued ui task does not signal join_cv, so the wait wakes every 5 ms to look for
    // one. It also sets how late the deadline is noticed: a 12 ms limit gives up at about 15 ms.
    impl.join_cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return impl.joined; });
  }
  lock.unlock();
  // The joiner still touches join_mu and join_cv just after setting joined, so it must have ended
  // before Impl can go. A thread can be joined only once, hence the once_flag for concurrent
  // callers.
  std::call_once(impl.joiner_joined, [&impl] { impl.joiner->join(); });
  return true;
}

}  // namespace zelvane::runtime
