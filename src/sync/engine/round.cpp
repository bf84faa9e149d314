#include "sync/engine/round.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "core/i18n.hpp"
#include "sync/engine/deletions.hpp"
#include "sync/engine/guard.hpp"
#include "sync/engine/moves.hpp"
#include "sync/engine/reconcile.hpp"
#include "sync/engine/sent_moves.hpp"
#include "sync/engine/refresh.hpp"
#include "sync/engine/views.hpp"
#include "sync/engine/items.hpp"
#include "sync/engine/work.hpp"
#include "sync/local/act_log.hpp"
#include "sync/local/conflicts.hpp"
#include "sync/local/last_look.hpp"
#include "sync/local/paths.hpp"
#include "sync/local/scan.hpp"
#include "sync/local/unicode.hpp"

namespace zelvane::sync {

namespace {

bool writable_role(const std::string& role) { return role.empty() || role == "manager" || role == "editor"; }

// Tells the loop's watchdog which stage the round is in.
void stage(RoundContext& ctx, const core::Clock& clock, const char* what) {
  if (ctx.stage != nullptr) ctx.stage->set(what, clock.steady_now());
}

// A file a stopped round left aside that found its place taken came back
// as a conflict copy: a new item nobody moved. It goes up as new before the
// moves look for items, so that no node follows it by a find (its bytes or
// identity are still a synced file's).
std::expected<void, SyncError> send_restored_copies_as_new(RoundWork& w, const std::vector<std::string>& copies) {
  for (const auto& disk : copies) {
    std::string key;
    std::string_view rest = disk;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      key = join_rel(key, nfc_name(rest.substr(0, slash)));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    const auto it = w.local.find(key);
    if (it == w.local.end() || it->second.dir || w.ctx.state.entries.contains(key) || w.remote.contains(key)) continue;
    const LocalEntry entry = it->second;
    log_file_act(FileAct::SentAsNew, "restore_aside", disk);
    if (auto sent = upload_new_item(w, key, entry); !sent && is_fatal(sent.error(), true)) {
      return std::unexpected(sent.error());
    }
  }
  return {};
}

}  // namespace

std::expected<RoundStats, SyncError> run_round(RoundContext& ctx, const core::Clock& clock) {
  // However the round ends, the count of act lines its gate held back is
  // written with it, not left for a later round to tell.
  struct FlushActs {
    ~FlushActs() { flush_file_acts(); }
  } flush_acts;
  std::error_code ec;
  if (!std::filesystem::is_directory(ctx.pair.root, ec)) return std::unexpected(SyncError::local_missing());
  auto root = SafeRoot::open(ctx.pair.root);
  if (!root) return std::unexpected(SyncError::local_missing());
  // The disk is walked while the server is asked and its tree mapped; a
  // round that ends early waits for the walk here, on its own thread.
  std::shared_ptr<LocalScan> scan = std::exchange(ctx.local_scan, nullptr);
  // A file a stopped round left aside goes back before the walk, which must
  // see it at its place: a walk already started missed it and starts again.
  std::vector<std::string> restored_as_copies;
  if (anything_aside(*root)) {
    scan = nullptr;
    auto copies = restore_aside(*root, [&](std::string_view name) {
      return conflict_file_name(name, core::translate(ctx.lang, "conflict_suffix"), ctx.device, clock.now());
    });
    if (!copies) return std::unexpected(copies.error());
    restored_as_copies = std::move(*copies);
  }
  if (!scan) scan = LocalScan::start(ctx.pair.root, ctx.pair.rules);

  stage(ctx, clock, "uzak ağacın okunması");
  if (auto refreshed = refresh_remote_tree(ctx); !refreshed) return std::unexpected(refreshed.error());
  const auto root_node = ctx.state.tree.find(ctx.pair.remote_id);
  if (root_node == ctx.state.tree.end()) return std::unexpected(SyncError::remote_missing());

  RoundStats stats;
  stats.read_only = !writable_role(root_node->second.role);
  for (const auto& copy : restored_as_copies) stats.conflicts.emplace_back(last_component(copy));

  auto remote = build_remote_map(ctx.state.tree, ctx.pair.remote_id, ctx.pair.rules, stats.blocked_paths);
  forget_ignored_bases(ctx.state.entries, ctx.pair.rules);
  ForeignNames foreign;
  stage(ctx, clock, "yerel tarama");
  auto scanned = std::exchange(scan, nullptr)->take(&foreign);
  if (!scanned) return std::unexpected(sync_error_from_io(scanned.error()));

  RoundWork w(ctx, stats, *root, clock, std::move(*scanned), std::move(remote));
  AsideItems aside;  // by identity: what was set aside at twins' and held items' places
  AsideItems held_aside;
  w.twins = set_twins_aside(w.local, &aside);
  forget_passing_identities(w);
  stage(ctx, clock, "tutulan öğelerin aranması");
  learn_moved_folder_inodes(w);
  const PathSet undecided = learn_held_folder_inodes(w, foreign);
  w.shadowed = find_shadowed(*root, ctx.state.entries, w.local, foreign);
  w.shadowed.insert(undecided.begin(), undecided.end());
  follow_held_nodes(ctx.state.entries, w.shadowed, w.local, w.remote, foreign);
  // What the user put at a held item's place waits with it, and is counted
  // as waiting.
  stats.held += static_cast<std::uint32_t>(set_held_places_aside(w.local, w.shadowed, &held_aside));
  aside.insert(held_aside.begin(), held_aside.end());
  for (const auto& key : w.twins) {
    stats.blocked_paths.push_back(key);
    ++stats.held;
    w.shadowed.insert(key);
  }
  const auto since_epoch = clock.now().time_since_epoch();
  w.now_ns = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();

  if (!stats.read_only) {
    if (auto sent = send_restored_copies_as_new(w, restored_as_copies); !sent) return std::unexpected(sent.error());
  }

  stage(ctx, clock, "taşımalar");
  recall_sent_moves(w);
  apply_remote_moves(w);
  if (!stats.read_only) {
    if (auto sent = send_local_moves(w); !sent) return std::unexpected(sent.error());
  }
  // A synced item the moves could not carry there waits, its server copy kept.
  stage(ctx, clock, "tutulan öğelerin aranması");
  hold_items_gone_where_sync_cannot_go(w, aside, held_aside, foreign);
  const auto paths = union_paths(w);
  apply_delete_guard(w);
  stage(ctx, clock, "yolların eşleştirilmesi ve aktarımlar");
  if (auto done = reconcile_paths(w, paths); !done) return std::unexpected(done.error());
  if (!stats.held_deletes) {
    stage(ctx, clock, "uzak silmeler");
    if (auto sent = send_remote_deletions(w); !sent) return std::unexpected(sent.error());
  }
  stage(ctx, clock, "çöp temizliği");
  purge_trash(w);
  if (ctx.proven != nullptr) ctx.proven->learn(w.local, w.hashes);
  return stats;
}

}  // namespace zelvane::sync
