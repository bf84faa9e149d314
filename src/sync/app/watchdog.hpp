#pragma once
// Where each pair loop is, and a watchdog that says so in the log when one
// stays there longer than it ever should: a wait past its end, a round in one
// stage for a long time, a loop stuck before its first round, or the
// runtime's workers or the main thread not taking work. A stall seen once
// then leaves the place it happened in the log.
//
// Threading: a LoopTrace is written by its loop (the round writes its stage
// from the round's thread) and read from any thread. The watchdog's check
// runs on its own thread; it never waits on a loop, a round or a lock of
// theirs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

class LoopTrace {
 public:
  // `where` is a fixed text (a literal), kept by pointer. A wait gives the
  // latest time it ends by itself; none for a round or a wait on another
  // task.
  void at(const char* where, core::SteadyTime now, std::optional<core::SteadyTime> due = std::nullopt);
  // The round's stage, written by the round as it goes; cleared by the loop
  // when the round has ended.
  RoundStage& stage() { return stage_; }

  struct Seen {
    const char* where;
    core::SteadyTime since;
    std::optional<core::SteadyTime> due;
    const char* stage;  // null outside a round
    core::SteadyTime stage_since;
  };
  Seen seen() const;

 private:
  static std::int64_t ns(core::SteadyTime t) { return t.time_since_epoch().count(); }
  std::atomic<const char*> where_{nullptr};
  std::atomic<std::int64_t> since_{0};
  std::atomic<std::int64_t> due_{0};  // 0: none
  RoundStage stage_;
};

class SyncWatchdog {
 public:
  // How long past its end a wait may run, how long a round may stay in one
  // stage, how long a loop may stay anywhere else (set-up, the end of its
  // previous loop), and how long the workers may leave a beat unrun, before
  // a line is written.
  struct Bounds {
    std::chrono::seconds wait_overrun{120};
    std::chrono::seconds round_stage{20 * 60};
    std::chrono::seconds elsewhere{5 * 60};
    std::chrono::seconds beat{60};
  };
  // `post_io` and `post_main` hand a beat to the runtime's workers and to the
  // main thread (false: not taken); either may be empty.
  SyncWatchdog(const core::Clock& clock, std::function<bool(std::function<void()>)> post_io,
               std::function<bool(std::function<void()>)> post_main, Bounds bounds);
  SyncWatchdog(const core::Clock& clock, std::function<bool(std::function<void()>)> post_io,
               std::function<bool(std::function<void()>)> post_main)
      : SyncWatchdog(clock, std::move(post_io), std::move(post_main), Bounds{}) {}

  // A new loop's trace; the watchdog forgets it once the loop dropped it.
  std::shared_ptr<LoopTrace> trace(std::string pair_id);

  // Looks at every loop and beat; writes a line once for each stay past its
  // bound and gives the lines written.
  std::vector<std::string> check();

 private:
  struct Beat {
    std::function<bool(std::function<void()>)> post;
    std::shared_ptr<std::atomic<bool>> answered;
    std::optional<core::SteadyTime> sent;
    bool ever_answered = false;
    bool reported = false;
  };
  void check_beat(Beat& beat, const char* who, core::SteadyTime now, std::vector<std::string>& out);

  const core::Clock& clock_;
  Bounds bounds_;
  std::mutex mu_;
  struct Traced {
    std::string pair_id;
    std::weak_ptr<LoopTrace> trace;
    // The stay last reported: where and since when (not again for it).
    const char* reported_where = nullptr;
    std::int64_t reported_since = -1;
  };
  std::vector<Traced> traced_;
  Beat io_;
  Beat main_;
};

}  // namespace zelvane::sync
