/*
 * Turns a byte reservation into a pause on the calling thread, and does nothing without a limiter
 * or when the wait is zero.
 */
#include "sync/remote/throttle.hpp"

#include <thread>

namespace zelvane::sync {

void Throttle::wait_for(std::uint64_t n) const {
  if (!reserve) return;
  const auto wait = reserve(n);
  if (wait <= std::chrono::nanoseconds::zero()) return;
  if (sleep) sleep(wait);
  else std::this_thread::sleep_for(wait);
}

Throttle throttle_of(std::shared_ptr<RateLimiter> limiter) {
  if (!limiter) return {};
  // The lambda shares ownership, so the limiter lives as long as any copy of the Throttle.
  return Throttle{[limiter = std::move(limiter)](std::uint64_t n) { return limiter->reserve(n); }, {}};
}

}  // namespace zelvane::sync
