#pragma once
// The sync controller: one pair loop per pair of the signed-in server,
// restarted when its pair changes, stopped when the session ends or sync is
// switched off; the bandwidth limits; the pairs' last statuses.
//
// Threading: any thread; nothing here waits on a round, the network or the
// disk at length. The settings lock and the SyncShared lock are taken one
// after the other, never together. Loops are started through Spawn, which
// must not run the loop inline.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/managed.hpp"
#include "core/settings.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

extern const std::array<std::string_view, 14> DEFAULT_IGNORE;

// Whether the id can name the pair's state file: one file name part, short
// enough for ".json" to follow it. Ids come from the settings file and the
// page, so one that is a path must never reach the disk.
bool is_usable_pair_id(std::string_view id) noexcept;
// The pair's state file in sync_dir, or nothing for an unusable id.
std::optional<std::filesystem::path> pair_state_file(const std::filesystem::path& sync_dir, std::string_view id);

std::vector<core::SyncPair> pairs_of_server(const std::vector<core::SyncPair>& pairs, std::string_view server);
// The user's rate under an administrator's cap (0 or none: no cap); 0 is unlimited.
std::uint32_t effective_kbps(std::uint32_t user, std::optional<std::uint32_t> cap) noexcept;
// DEFAULT_IGNORE, the managed patterns, the pair's own, as rules.
std::vector<IgnoreRule> pair_rules(const core::Managed& managed, const core::SyncPair& pair);

class SyncController {
 public:
  // Starts a loop. `after` is the end of the pair's previous loop (its first
  // round waits for it); `finished` is to be raised when the new loop ends.
  using Spawn = std::function<void(PairLoopSetup setup, std::optional<StopReceiver> after, StopSender finished)>;
  // Runs a job off the caller's thread (the blocking pool).
  using Post = std::function<void(std::function<void()>)>;

  struct Env {
    core::SettingsStore* settings = nullptr;
    const core::Managed* managed = nullptr;
    std::filesystem::path sync_dir;
    std::shared_ptr<SyncApp> app;
    core::Lang lang = core::Lang::En;
    Spawn spawn;
    Post post;
  };
  explicit SyncController(Env env);

  void start_sync();
  void stop_sync();
  void set_session(std::optional<net::TarselSession> session, const std::string& server);
  // `server`: the configured server address, none when there is none.
  SyncOverview sync_summary(const std::optional<std::string>& server) const;
  core::SyncStatusTable status_table() const;

  // Stops the pair's loop and, once its last round has ended, deletes its
  // state file, forgets its status and calls start_sync, all off the
  // caller's thread. `done` (optional) runs after that. An unusable id
  // touches nothing (done still runs).
  void remove_pair(const std::string& id, std::function<void()> done = {});

  void set_decision(const std::string& id, bool apply);
  void wake_all() { wake_->notify_all(); }

  const std::shared_ptr<SyncShared>& shared() const { return shared_; }
  const std::shared_ptr<WakeSignal>& wake() const { return wake_; }
  const std::shared_ptr<RateLimiter>& up_limiter() const { return up_; }
  const std::shared_ptr<RateLimiter>& down_limiter() const { return down_; }
  const std::filesystem::path& sync_dir() const { return env_.sync_dir; }

 private:
  Env env_;
  std::shared_ptr<SyncShared> shared_ = std::make_shared<SyncShared>();
  std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();
  std::shared_ptr<RateLimiter> up_ = std::make_shared<RateLimiter>();
  std::shared_ptr<RateLimiter> down_ = std::make_shared<RateLimiter>();
  // The end of the last loop started per pair id; guarded by shared_->mu.
  std::map<std::string, StopReceiver> finished_;
  // Stored pairs with unusable ids already warned about; guarded by shared_->mu.
  std::set<std::string> refused_ids_;
};

}  // namespace zelvane::sync
