#pragma once
// The two small signals the pair loops wait on, free of any runtime so that
// this header stays light: a loop that waits registers a callback which
// wakes its own timer or task.
//
// - WakeSignal: one for all loops; notify_all wakes every waiter registered
//   at that moment and counts the notification, so that a loop busy with a
//   round when asked can still see the ask afterwards by comparing counts.
// - The stop flag: a watched boolean, false when made; the controller holds
//   the sending side, the loop the receiving side. Once raised it stays up.
//
// Threading: every member may be called from any thread. Callbacks run on
// the notifying thread, outside the signal's lock, and must not block.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvane::sync {

class WakeSignal {
 public:
  using Waiter = std::function<void()>;

  // Registers a one-shot waiter; the id removes it again.
  std::uint64_t wait(Waiter waiter);
  // Removes a waiter that has not run yet; false when it already ran.
  bool cancel(std::uint64_t id);
  // Runs and removes every waiter registered now.
  void notify_all();
  // How many times notify_all has been called.
  std::uint64_t notified() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::uint64_t notified_ = 0;
  std::vector<std::pair<std::uint64_t, Waiter>> waiters_;
};

namespace detail {
struct StopState {
  std::atomic<bool> raised{false};
  WakeSignal watchers;
};
}  // namespace detail

class StopReceiver {
 public:
  bool stopped() const noexcept { return state_->raised.load(std::memory_order_acquire); }
  // Runs `waiter` once when the flag is raised, at once when it already is.
  // Gives an id for cancel (0 when it ran at once; cancelling a waiter that
  // already ran does nothing).
  std::uint64_t on_stop(WakeSignal::Waiter waiter) const;
  void cancel(std::uint64_t id) const;

 private:
  friend struct StopFlag;
  explicit StopReceiver(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSender {
 public:
  // Raises the flag and wakes every watcher.
  void raise() const;
  bool raised() const noexcept { return state_->raised.load(std::memory_order_acquire); }

 private:
  friend struct StopFlag;
  explicit StopSender(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};

struct StopFlag {
  StopSender sender;
  StopReceiver receiver;
  static StopFlag make();
};

}  // namespace zelvane::sync
