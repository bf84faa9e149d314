#pragma once
// A gate for one kind of log record that an outside party can repeat at will
// (a name from the server, a PAC script's alert, an error text from a peer,
// a check asked for by the page): however fast they come, the kind keeps to
// a few lines a minute, so that it cannot rotate the history out of the log.
//
// After a quiet stretch the first `burst` records of a period pass; the rest
// are held back and counted, and the first one held writes a line saying so.
// While the flood lasts, `steady` records pass in each later period, and the
// count of those held back is written at most once a period, as a line of
// its own before the next record of the kind that is let through or held.
// flush() writes a pending count at the end of a batch (a sync round, say),
// as long as no count was written in the last period.
//
// Time comes from the caller (its injectable clock), so that a test can
// play minutes of a flood at once.
//
// Threading: any thread. The gate's lines are written outside its lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/time.hpp"

namespace zelvane::log {

class RecordGate {
 public:
  struct Limits {
    std::size_t burst = 10;
    std::size_t steady = 1;
    std::chrono::seconds period{60};
  };

  // `kind` opens the gate's own lines ("PAC", "eşitlenemeyen yol"); they are
  // written with the kind's level and target.
  RecordGate(Level level, std::string_view target, std::string kind, Limits limits);
  RecordGate(Level level, std::string_view target, std::string kind)
      : RecordGate(level, target, std::move(kind), Limits{}) {}
  ~RecordGate();
  RecordGate(const RecordGate&) = delete;
  RecordGate& operator=(const RecordGate&) = delete;

  // Whether one more record of the kind may be written now. A record held
  // back is counted.
  bool admit(core::SteadyTime now);
  // Writes the count held back so far unless a count went out less than a
  // period ago.
  void flush(core::SteadyTime now);

  // Forgets everything counted; reset_for_tests() does this for every gate.
  void reset();

 private:
  struct Due {
    std::uint64_t held = 0;
    std::chrono::seconds span{0};
    bool notice = false;
  };
  // The count held back since the last one written, taken when it is due:
  // none within a period of the last count, nor (held_a_period) before the
  // first of them was held a period.
  Due count_due_locked(core::SteadyTime now, bool held_a_period);
  void write_due(const Due& due) const;

  const Level level_;
  const std::string target_;
  const std::string kind_;
  const Limits limits_;

  mutable std::mutex mu_;
  std::optional<core::SteadyTime> window_start_;  // the current period
  std::size_t passed_ = 0;                        // let through in it
  std::uint64_t held_in_window_ = 0;              // held back in it
  bool flooding_ = false;                         // the period before held some back too
  std::uint64_t held_ = 0;                        // held back since the last count written
  core::SteadyTime held_since_{};                 // when the first of those came
  std::optional<core::SteadyTime> last_count_;    // when a count was last written
};

// Resets every gate that exists; reset_for_tests() calls it.
void reset_gates_for_tests();

}  // namespace zelvane::log
