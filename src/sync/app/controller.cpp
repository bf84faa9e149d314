/*
 * Keeps the running pair loops in step with the stored settings and the current session.
 * start_sync can be called repeatedly: it leaves loops whose pair is unchanged, stops the others
 * and spawns what is lacking. set_session only stores what the next start_sync will use. Loops,
 * statuses and decisions sit in the shared record under its mutex, and the wake signal makes the
 * loops look again.
 */
#include "sync/app/controller.hpp"

#include <algorithm>
#include <system_error>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/local/content_proof.hpp"

namespace zelvane::sync {

const std::array<std::string_view, 14> DEFAULT_IGNORE = {
    ".DS_Store", "Thumbs.db",      "desktop.ini",   "~$*",        ".~lock.*#", "*.tmp",   "*.part",
    "*.crdownload", "*.swp",       ".zelvane-sync/", ".Trash-*/", "$RECYCLE.BIN/", "System Volume Information/",
    ".~zelvane-*"};

bool is_usable_pair_id(std::string_view id) noexcept {
  constexpr std::string_view suffix = ".json";
  // With five characters kept for ".json" in a 255-byte name, the id may take at most 250.
  return core::is_file_name_part(id, 255 - suffix.size());
}

std::optional<std::filesystem::path> pair_state_file(const std::filesystem::path& sync_dir, std::string_view id) {
  if (!is_usable_pair_id(id)) return std::nullopt;
  return pair_state_path(sync_dir, id);
}

std::vector<core::SyncPair> pairs_of_server(const std::vector<core::SyncPair>& pairs, std::string_view server) {
  std::vector<core::SyncPair> out;
  for (const auto& p : pairs) {
    if (p.server == server) out.push_back(p);
  }
  return out;
}

std::uint32_t effective_kbps(std::uint32_t user, std::optional<std::uint32_t> cap) noexcept {
  if (!cap || *cap == 0) return user;
  // A user rate of 0 means unlimited, so a plain minimum would let it beat the cap. With a cap of
  // 500, a user rate of 0 gives 500, 200 gives 200 and 800 gives 500.
  return user == 0 ? *cap : std::min(user, *cap);
}

std::vector<IgnoreRule> pair_rules(const core::Managed& managed, const core::SyncPair& pair) {
  std::vector<IgnoreRule> rules;
  auto add = [&rules](std::string_view text) {
    if (auto r = parse_ignore_rule(text)) rules.push_back(std::move(*r));
  };
  for (auto t : DEFAULT_IGNORE) add(t);
  for (const auto& t : managed.sync_ignore) add(t);
  for (const auto& t : pair.ignore) add(t);
  return rules;
}

SyncController::SyncController(Env env) : env_(std::move(env)) {}

void SyncController::start_sync() {
  const core::Settings settings = env_.settings->snapshot();
  const core::Managed& managed = *env_.managed;
  up_->set_kbps(effective_kbps(settings.sync.up_kbps, managed.sync_max_up_kbps));
  down_->set_kbps(effective_kbps(settings.sync.down_kbps, managed.sync_max_down_kbps));

  struct Start {
    PairLoopSetup setup;
    std::optional<StopReceiver> after;
    StopSender finished;
  };
  std::vector<Start> starts;
  {
    std::lock_guard lock(shared_->mu);
    std::vector<core::SyncPair> wanted;
    // When sync is disabled or there is no session the list stays empty, so the pass below stops
    // every loop.
    if (!managed.disable_sync && shared_->session) wanted = pairs_of_server(settings.sync.pairs, shared_->server);
    for (auto it = shared_->loops.begin(); it != shared_->loops.end();) {
      auto w = std::find_if(wanted.begin(), wanted.end(), [&](const core::SyncPair& p) { return p.id == it->first; });
      if (w != wanted.end() && *w == it->second.pair) {
        ++it;
        continue;
      }
      // An edited pair is stopped here too; with its entry gone, the next pass starts it afresh.
      it->second.stop.raise();
      it = shared_->loops.erase(it);
    }
    for (const auto& pair : wanted) {
      // Skips loops kept above, and also a second stored pair with the same id, so the first one
      // in the settings runs.
      if (shared_->loops.contains(pair.id)) continue;
      const auto state_path = pair_state_file(env_.sync_dir, pair.id);
      if (!state_path) {
        // The settings stay as stored; the pair just does not run, and its
        // status says so instead of the "idle" of a pair that has no record.
        auto& status = shared_->statuses[pair.id];
        status.state = "error";
        status.last_error = SyncError::from_io("the pair's id cannot name its state file").text();
        if (refused_ids_.insert(pair.id).second) {
          log::warn(log::target::sync, "eşleme kimliği dosya adı olamaz, eşleme çalıştırılmıyor: {:?}",
                    core::utf8_prefix(core::utf8_replace_invalid(pair.id), 64));
        }
        continue;
      }
      StopFlag stop = StopFlag::make();
      shared_->loops.emplace(pair.id, PairRuntime{pair, stop.sender});
      StopFlag done = StopFlag::make();
      std::optional<StopReceiver> after;
      if (auto f = finished_.find(pair.id); f != finished_.end()) {
        // Handed over only if the previous loop has not ended; the record then moves on to the new
        // loop's end, which the next start or a removal will look at.
        if (!f->second.stopped()) after = f->second;
        f->second = done.receiver;
      } else {
        finished_.emplace(pair.id, done.receiver);
      }
      PairLoopSetup setup{env_.app,
                          pair,
                          pair_rules(managed, pair),
                          *state_path,
                          shared_,
                          wake_,
                          up_,
                          down_,
                          managed.sync_watcher.value_or(true),
                          env_.lang,
                          *shared_->session,
                          stop.receiver};
      starts.push_back(Start{std::move(setup), std::move(after), done.sender});
    }
  }
  // Spawned after shared_->mu is released, so the callback does not run under the lock that loops
  // take to write their status.
  for (auto& s : starts) env_.spawn(std::move(s.setup), std::move(s.after), std::move(s.finished));
  // Kept loops count this as an ask: a paused one checks the setting again now instead of after
  // its 3600 s rest.
  wake_->notify_all();
}

void SyncController::stop_sync() {
  std::lock_guard lock(shared_->mu);
  for (auto& [id, rt] : shared_->loops) rt.stop.raise();
  // finished_ stays, so a later start_sync can still hand over the end of a loop that is winding
  // down.
  shared_->loops.clear();
  shared_->session.reset();
}

void SyncController::set_session(std::optional<net::TarselSession> session, const std::string& server) {
  std::lock_guard lock(shared_->mu);
  shared_->server = server;
  shared_->session = std::move(session);
}

SyncOverview SyncController::sync_summary(const std::optional<std::string>& server) const {
  const core::SyncSettings sync = env_.settings->snapshot().sync;
  core::SyncStatusTable table = status_table();
  SyncOverview out;
  out.pairs = core::server_pairs(sync.pairs, server.value_or(std::string()), table, sync.paused);
  out.paused = sync.paused;
  return out;
}

core::SyncStatusTable SyncController::status_table() const {
  std::lock_guard lock(shared_->mu);
  return core::SyncStatusTable{shared_->statuses, shared_->session.has_value()};
}

void SyncController::remove_pair(const std::string& id, std::function<void()> done) {
  const auto state_path = pair_state_file(env_.sync_dir, id);
  if (!state_path) {
    // No loop ever ran under such an id, and it names no file of ours.
    {
      std::lock_guard lock(shared_->mu);
      shared_->statuses.erase(id);
    }
    if (done) env_.post(std::move(done));
    return;
  }
  std::optional<StopReceiver> running;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->loops.find(id); it != shared_->loops.end()) {
      it->second.stop.raise();
      shared_->loops.erase(it);
    }
    if (auto f = finished_.find(id); f != finished_.end()) {
      if (!f->second.stopped()) running = f->second;
      finished_.erase(f);
    }
  }
  auto finish = [this, id, path = *state_path, done = std::move(done)] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(ProvenFiles::file_beside(path), ec);
    {
      std::lock_guard lock(shared_->mu);
      // Erased only now because a loop in its last round still writes its status, which would
      // create the entry again.
      shared_->statuses.erase(id);
    }
    // Called with the lock released, since it takes the same one; a pair still in the settings
    // would be started again here.
    start_sync();
    if (done) done();
  };
  // The state file goes only after the loop's last round has saved it.
  if (running) {
    running->on_stop([post = env_.post, finish] { post(finish); });
  } else {
    env_.post(finish);
  }
}

void SyncController::set_decision(const std::string& id, bool apply) {
  {
    std::lock_guard lock(shared_->mu);
    // Stored before the wake so the woken loop finds it; the loop erases it on taking it, and a
    // second answer before then replaces the first.
    shared_->delete_decisions[id] = apply;
  }
  wake_->notify_all();
}

}  // namespace zelvane::sync
