#pragma once
// The token bucket that holds uploads or downloads of all pairs together
// below a rate. It holds at most one second's worth of bytes; a reservation
// larger than the credit leaves a debt that later reservations queue behind.
//
// Threading: reserve and set_kbps may be called from any thread at once. The
// lock is held only for the arithmetic, never while a caller sleeps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/time.hpp"

namespace zelvane::sync {

class RateLimiter {
 public:
  // Rate 0 (no limit) and a full bucket, so that the first reservation after
  // a rate is set starts with one second's worth of credit.
  explicit RateLimiter(const core::Clock& clock = core::system_clock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Units of 1024 bytes per second; 0 means no limit. Leaves the bucket alone.
  void set_kbps(std::uint32_t kbps) noexcept { kbps_.store(kbps, std::memory_order_relaxed); }
  std::uint32_t kbps() const noexcept { return kbps_.load(std::memory_order_relaxed); }

  // How long to wait before sending or writing n bytes; zero for no wait.
  std::chrono::nanoseconds reserve(std::uint64_t n);

 private:
  const core::Clock& clock_;
  std::atomic<std::uint32_t> kbps_{0};
  std::mutex mu_;
  core::SteadyTime last_refill_;
  double credit_;
};

}  // namespace zelvane::sync
