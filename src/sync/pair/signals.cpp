/*
 * Keeps one-shot callbacks under a mutex and runs them outside it. The stop flag joins such a list
 * to an atomic boolean, both shared by sender and receiver. Raising sets the boolean first, then
 * notifies.
 */
#include "sync/pair/signals.hpp"

#include <algorithm>

namespace zelvane::sync {

std::uint64_t WakeSignal::wait(Waiter waiter) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  waiters_.emplace_back(id, std::move(waiter));
  return id;
}

bool WakeSignal::cancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w.first == id; });
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

void WakeSignal::notify_all() {
  std::vector<std::pair<std::uint64_t, Waiter>> taken;
  {
    std::lock_guard lock(mu_);
    ++notified_;
    // Emptying the list under the lock lets each waiter run once, and a callback may call wait or
    // cancel without deadlock.
    taken.swap(waiters_);
  }
  for (auto& [id, waiter] : taken) {
    if (waiter) waiter();
  }
}

std::uint64_t WakeSignal::notified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

std::uint64_t StopReceiver::on_stop(WakeSignal::Waiter waiter) const {
  if (stopped()) {
    if (waiter) waiter();
    // Ids start at 1, so 0 can mean that nothing was registered.
    return 0;
  }
  const std::uint64_t id = state_->watchers.wait(std::move(waiter));
  // Raised between the check and the registration: the raiser's notify may
  // have missed this waiter, so run whatever is still registered.
  if (stopped()) state_->watchers.notify_all();
  return id;
}

void StopReceiver::cancel(std::uint64_t id) const {
  if (id != 0) state_->watchers.cancel(id);
}

void StopSender::raise() const {
  // Stored before notifying, so a waiter registered too late for the swap sees the flag on its
  // second check.
  state_->raised.store(true, std::memory_order_release);
  state_->watchers.notify_all();
}

StopFlag StopFlag::make() {
  auto state = std::make_shared<detail::StopState>();
  return StopFlag{StopSender(state), StopReceiver(state)};
}

}  // namespace zelvane::sync
