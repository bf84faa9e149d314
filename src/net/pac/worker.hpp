#pragma once
// The PAC worker: the one thread ("zelvane-pac") that owns the JavaScript
// engine. It loads the script at start and every 30 minutes (every minute
// while none is loaded), and answers proxy questions strictly in arrival
// order.
//
// Threading: run_pac_worker runs on its own thread and returns when every
// PacSender is gone. The loader is called on that thread only.

#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "net/pac/channel.hpp"
#include "net/pac/engine.hpp"
#include "net/pac/helpers.hpp"

namespace zelvane::net::pac {

// The script text, or a one-line error text.
using PacLoader = std::function<core::Result<std::string>()>;

inline constexpr std::chrono::seconds kReloadAfterSuccess{1800};
inline constexpr std::chrono::seconds kRetryWhileUnloaded{60};
inline constexpr std::chrono::milliseconds kMinWait{10};
inline constexpr std::size_t kWorkerStackBytes = 2u * 1024 * 1024;

// Time as the reload schedule sees it, and the wait for the next request.
// Tests supply a manual clock so that a 30-minute schedule runs in milliseconds.
class PacClock {
 public:
  virtual ~PacClock() = default;
  virtual SteadyTime now() = 0;
  virtual PacReceiver::Status wait(PacReceiver& requests, std::chrono::nanoseconds limit, PacRequest& out) = 0;
};

PacClock& system_pac_clock();

struct PacWorkerOptions {
  PacLimits limits;
  PacEnv env;
  PacClock* clock = nullptr;  // none: the real clock
};

void run_pac_worker(PacReceiver requests, PacLoader loader, PacWorkerOptions options = {});

// Starts run_pac_worker on a detached thread named "zelvane-pac" with a
// 2 MiB stack (twice the engine's stack limit).
core::Status spawn_pac_worker(PacReceiver requests, PacLoader loader, PacWorkerOptions options = {});

}  // namespace zelvane::net::pac
