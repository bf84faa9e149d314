#pragma once
// The records the parts of folder sync hand to each other: the controller's
// shared state, the set-up a pair loop starts with, the configuration and
// context of one round, its result and its failure. Plain data; the
// controller, the pair loop, the commands and the round own the operations.
//
// Threading: SyncShared is guarded by its own mutex (never held together with
// the settings lock); everything else belongs to one loop or one round.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "net/tarsel.hpp"
#include "net/tarsel_error.hpp"
#include "sync/local/ignore.hpp"
#include "sync/pair/signals.hpp"
#include "sync/pair/state.hpp"
#include "sync/transfer/limiter.hpp"

namespace zelvane::sync {

using core::PairStatus;

class LocalScan;
class ProvenFiles;

// What a pair loop needs of the application; the composition root provides
// it. Implementations may be called from any worker thread and must not wait
// on the main thread.
class SyncApp {
 public:
  virtual ~SyncApp() = default;
  // A silent system notification; a later one with the same tag replaces it.
  virtual void notify_system(std::string_view tag, std::string_view title, std::string_view body) = 0;
  // A copy of the current sync settings, taken under the settings lock.
  virtual core::SyncSettings sync_settings() const = 0;
};

struct PairRuntime {
  core::SyncPair pair;  // the configuration the loop was started with
  StopSender stop;      // raised before the entry is discarded
};

// The controller's state, held by the application as `sync`; created empty.
struct SyncShared {
  mutable std::mutex mu;  // guards every field below
  std::string server;     // as the session start handed it over; only its pairs run
  std::optional<net::TarselSession> session;  // none after stop_sync
  std::map<std::string, PairRuntime> loops;
  std::map<std::string, PairStatus> statuses;
  std::map<std::string, bool> delete_decisions;  // true: carry the held deletions out
};

// The reply of sync_status.
struct SyncOverview {
  std::vector<PairStatus> pairs;  // in the order of the pairs in the settings
  bool paused = false;
};

// What start_sync hands to a new loop; the loop owns it.
struct PairLoopSetup {
  std::shared_ptr<SyncApp> app;
  core::SyncPair pair;
  std::vector<IgnoreRule> rules;
  std::filesystem::path state_path;
  std::shared_ptr<SyncShared> shared;
  std::shared_ptr<WakeSignal> wake;  // one for all loops
  std::shared_ptr<RateLimiter> up_limiter;
  std::shared_ptr<RateLimiter> down_limiter;
  bool watch_enabled = true;  // false only when the managed configuration turns watching off
  core::Lang lang = core::Lang::En;
  net::TarselSession session;
  StopReceiver stop;
};

// Built once per loop and handed to every round.
struct PairConfig {
  std::filesystem::path root;  // SyncPair::local unchanged
  std::string remote_id;
  std::vector<IgnoreRule> rules;
  std::optional<std::string> vaulto;
};

// The failure of a whole round.
struct SyncError {
  enum class Kind { LocalMissing, RemoteMissing, TooMany, Tarsel, Io };

  Kind kind = Kind::Io;
  net::TarselError tarsel;  // Tarsel only
  std::string io;           // Io only

  static SyncError local_missing() { return {Kind::LocalMissing, {}, {}}; }
  static SyncError remote_missing() { return {Kind::RemoteMissing, {}, {}}; }
  static SyncError too_many() { return {Kind::TooMany, {}, {}}; }
  static SyncError from_tarsel(net::TarselError e) { return {Kind::Tarsel, std::move(e), {}}; }
  static SyncError from_io(std::string text) { return {Kind::Io, {}, std::move(text)}; }

  // "local-missing", "remote-missing", "too-many", the TarselError's text, "io: …".
  std::string text() const;
  bool operator==(const SyncError&) const = default;
};

// The user's answer to a held mass deletion, as one round sees it.
enum class DeleteDecision : std::uint8_t { Keep = 0, Delete = 1, None = 2 };

// The one argument of a round, lent to it for its whole duration.
// The stage a round is in, for the sync watchdog: a fixed text (a literal)
// and since when on the steady clock; the round writes, anyone reads.
struct RoundStage {
  std::atomic<const char*> what{nullptr};
  std::atomic<std::int64_t> since_ns{0};
  void set(const char* stage, std::chrono::steady_clock::time_point now) {
    since_ns.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    what.store(stage, std::memory_order_release);
  }
};

struct RoundContext {
  PairState& state;
  std::string device;  // for conflict copy names
  net::TarselSession session;
  const PairConfig& pair;
  std::shared_ptr<RateLimiter> up_limiter;
  std::shared_ptr<RateLimiter> down_limiter;
  DeleteDecision decision = DeleteDecision::None;
  core::Lang lang = core::Lang::En;
  // The local scan, when the caller started it before reading the state;
  // otherwise the round starts its own. The round takes it.
  std::shared_ptr<LocalScan> local_scan = nullptr;
  // Runs as each item the round trashes has been found as its walk saw it,
  // just before it moves (a test makes a save land there); none in the app.
  std::function<void(std::string_view disk_path)> trash_step = nullptr;
  // Runs as each file the round replaces or trashes where its stat proves
  // nothing has been moved aside, before it is read there (a test makes a
  // save land at its place); none in the app.
  std::function<void(std::string_view disk_path)> aside_step = nullptr;
  // Where the round is, when the loop watches it.
  RoundStage* stage = nullptr;
  // What earlier rounds of this pair read and what keeps it proven; none:
  // every round reads what stat cannot tell apart.
  ProvenFiles* proven = nullptr;
};

// The result of a successful round.
struct RoundStats {
  std::vector<std::string> conflicts;      // names of the conflict copies made
  std::vector<std::string> errors;         // "<path>: <error text>" per failed item
  std::vector<std::string> blocked_paths;  // paths that cannot be synchronised
  std::uint32_t uploaded = 0;
  std::uint32_t downloaded = 0;
  std::uint32_t deleted_local = 0;
  std::uint32_t deleted_remote = 0;
  std::uint32_t moved = 0;
  std::uint32_t skipped = 0;
  // Synced items held back as they are while the walk cannot see them (a
  // name that is not UTF-8, a link or twin at their place): they wait for
  // the user, not for the next round.
  std::uint32_t held = 0;
  bool held_deletes = false;
  bool read_only = false;
};

}  // namespace zelvane::sync
