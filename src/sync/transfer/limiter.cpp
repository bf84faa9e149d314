#include "sync/transfer/limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelvane::sync {

RateLimiter::RateLimiter(const core::Clock& clock)
    : clock_(clock), last_refill_(clock.steady_now()), credit_(std::numeric_limits<double>::max()) {}

std::chrono::nanoseconds RateLimiter::reserve(std::uint64_t n) {
  const std::uint32_t kbps = kbps_.load(std::memory_order_relaxed);
  if (kbps == 0) return std::chrono::nanoseconds::zero();
  const double rate = static_cast<double>(kbps) * 1024.0;
  const core::SteadyTime now = clock_.steady_now();
  double debt_seconds = 0;
  {
    std::lock_guard lock(mu_);
    double elapsed = 0;
    if (now > last_refill_) {
      elapsed = std::chrono::duration<double>(now - last_refill_).count();
    }
    // The largest double plus anything stays finite, so a full bucket is
    // simply capped to one second's worth here.
    credit_ = std::min(credit_ + elapsed * rate, rate) - static_cast<double>(n);
    last_refill_ = now;
    if (credit_ < 0) debt_seconds = -credit_ / rate;
  }
  if (debt_seconds <= 0) return std::chrono::nanoseconds::zero();
  // A wait past the range of nanoseconds (centuries) saturates.
  const double ns = std::ceil(debt_seconds * 1e9);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (!(ns < kMax)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace zelvane::sync
