#pragma once
// Bandwidth pacing of transfers. The shared limiters say how long to wait
// before moving n bytes; a transfer runs on the blocking pool, so it simply
// sleeps that long on its own thread before sending or writing the bytes.
//
// Threading: reserve is called from the transfers of every pair at once and
// must be safe for that (the limiters are); sleep blocks only its caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "sync/transfer/limiter.hpp"

namespace zelvane::sync {

struct Throttle {
  // The limiter's reservation; empty means no limit.
  std::function<std::chrono::nanoseconds(std::uint64_t bytes)> reserve;
  // Blocks the calling thread; empty means std::this_thread::sleep_for.
  std::function<void(std::chrono::nanoseconds)> sleep;

  // Reserves n bytes and sleeps when the limiter asks for it.
  void wait_for(std::uint64_t n) const;
};

// Pacing by one of the shared limiters (none: no limit), with real sleeps.
Throttle throttle_of(std::shared_ptr<RateLimiter> limiter);

}  // namespace zelvane::sync
