#include "support/fake_sleeper.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

namespace zelvane::test {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

namespace {

// Lets sleeps still pending when their execution context is destroyed be
// dropped with it, as a real timer's wait would be. Without it a pending
// sleep and its coroutine keep each other alive and leak, and destroying them
// later would touch the dead context through the tracked executor.
class SleepService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit SleepService(asio::execution_context& context) : service(context) {}

  void enroll(const std::shared_ptr<FakeSleeper::State>& state) {
    std::lock_guard lock(mu_);
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    for (const auto& w : states_) {
      if (w.lock() == state) return;
    }
    states_.push_back(state);
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<FakeSleeper::State>> states_;
};

}  // namespace

struct FakeSleeper::State : std::enable_shared_from_this<State> {
  struct Waiter {
    core::SteadyTime deadline;
    std::uint64_t id;
    asio::execution_context* context;
    asio::any_io_executor executor;  // tracks outstanding work while asleep
    asio::cancellation_slot slot;
    // Boxed: any_completion_handler's converting constructor would otherwise
    // make Waiter look copyable, and a copy wraps the handler in itself.
    std::unique_ptr<Handler> handler;
  };

  mutable std::mutex mu;
  std::vector<Waiter> waiters;
  std::uint64_t next_id = 1;

  void add(core::SteadyTime deadline, asio::any_io_executor executor, Handler handler) {
    // The wrapper's own slot: it is fed by the awaiting coroutine's slot.
    auto slot = handler.get_cancellation_slot();
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
    }
    // Assigned before the waiter becomes visible to wake(); cancellation is
    // emitted on the coroutine's own thread, so it cannot race with this.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->finish_one(id);
      });
    }
    auto& context = asio::query(executor, asio::execution::context);
    asio::use_service<SleepService>(context).enroll(shared_from_this());
    std::lock_guard lock(mu);
    waiters.push_back(Waiter{deadline, id, &context,
                             asio::prefer(executor, asio::execution::outstanding_work.tracked), slot,
                             std::make_unique<Handler>(std::move(handler))});
  }

  // The context is going away: its sleeps end without resuming anyone.
  void drop(const asio::execution_context& context) {
    std::vector<Waiter> dropped;
    {
      std::lock_guard lock(mu);
      auto split = std::stable_partition(waiters.begin(), waiters.end(),
                                         [&context](const Waiter& w) { return w.context != &context; });
      std::move(split, waiters.end(), std::back_inserter(dropped));
      waiters.erase(split, waiters.end());
    }
    for (auto& w : dropped) {
      if (w.slot.is_connected()) w.slot.clear();
    }
    // The handlers are destroyed on return, outside the lock.
  }

  // Ends every sleep whose deadline has passed, earliest first.
  void wake(core::SteadyTime now) {
    std::vector<Waiter> due;
    {
      std::lock_guard lock(mu);
      auto split = std::stable_partition(waiters.begin(), waiters.end(),
                                         [now](const Waiter& w) { return w.deadline > now; });
      std::move(split, waiters.end(), std::back_inserter(due));
      waiters.erase(split, waiters.end());
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Waiter& a, const Waiter& b) { return a.deadline < b.deadline; });
    for (auto& w : due) complete(std::move(w), {});
  }

  // Cancellation: the sleep ends at once with operation_aborted.
  void finish_one(std::uint64_t id) {
    std::optional<Waiter> found;
    {
      std::lock_guard lock(mu);
      auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
      if (it == waiters.end()) return;
      found = std::move(*it);
      waiters.erase(it);
    }
    complete(std::move(*found), asio::error::operation_aborted);
  }

  static void complete(Waiter w, boost::system::error_code ec) {
    auto executor = w.executor;
    asio::post(executor, [slot = w.slot, h = std::move(w.handler), ec, work = std::move(w.executor)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(*h)(ec);
    });
  }
};

void SleepService::shutdown() {
  std::vector<std::weak_ptr<FakeSleeper::State>> states;
  {
    std::lock_guard lock(mu_);
    states.swap(states_);
  }
  for (const auto& w : states) {
    if (auto state = w.lock()) state->drop(context());
  }
}

FakeSleeper::FakeSleeper(FakeClock& clock) : clock_(clock), state_(std::make_shared<State>()) {
  listener_ = clock_.add_listener([weak = std::weak_ptr<State>(state_), &clock] {
    if (auto state = weak.lock()) state->wake(clock.steady_now());
  });
}

FakeSleeper::~FakeSleeper() { clock_.remove_listener(listener_); }

namespace {

// Starts one sleep. A named object on purpose: GCC 12 destroys a temporary
// that appears inside a co_await expression twice (a lambda written in the
// async_initiate call there released the shared state one time too many and
// freed it under later sleeps).
struct StartSleep {
  std::shared_ptr<FakeSleeper::State> state;
  core::SteadyTime deadline;
  asio::any_io_executor executor;
  FakeClock* clock;

  template <class CompletionHandler>
  void operator()(CompletionHandler&& handler) const {
    state->add(deadline, executor, Handler(std::forward<CompletionHandler>(handler)));
    // A deadline already reached still ends through the executor.
    state->wake(clock->steady_now());
  }
};

}  // namespace

asio::awaitable<void> FakeSleeper::sleep_for(std::chrono::nanoseconds d) {
  // Awaited apart: the same compiler also mishandles a co_await inside a
  // braced initializer.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const StartSleep start{state_, clock_.steady_now() + std::chrono::duration_cast<core::SteadyTime::duration>(d),
                         executor, &clock_};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(start,
                                                                                               asio::use_awaitable);
}

std::size_t FakeSleeper::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace zelvane::test
