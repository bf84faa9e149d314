/*
 * Counts the base entries that vanished locally outside shadowed paths and, once they exceed a
 * limit, lets the user's decision settle whether the round holds them back.
 */
#include "sync/engine/guard.hpp"

#include <algorithm>

namespace zelvane::sync {

void apply_delete_guard(RoundWork& w) {
  PairState& state = w.ctx.state;
  std::size_t count = 0;
  OrderedLookup local(w.local);
  OrderedLookup remote(w.remote);
  for (const auto& [path, base] : state.entries) {
    if (!within_any(path, w.shadowed) && vanished_locally(path, base, local, remote)) ++count;
  }
  // A quarter of the entries, but never under the floor: 100 entries give max(25, 50) = 50, so the
  // 51st loss trips it; 1000 give 250.
  const std::size_t limit = std::max(state.entries.size() / 4, kMinDeleteLimit);
  if (count <= limit || w.stats.read_only) {
    state.pending_deletes.clear();
    return;
  }
  switch (w.ctx.decision) {
    case DeleteDecision::None: {
      w.stats.held_deletes = true;
      state.pending_deletes.clear();
      for (const auto& [path, base] : state.entries) {
        // Caps only the stored list; the count above is complete.
        if (state.pending_deletes.size() >= kMaxPendingDeletes) break;
        if (!within_any(path, w.shadowed) && gone_locally_still_remote(path, w.local, w.remote)) {
          state.pending_deletes.push_back(path);
        }
      }
      break;
    }
    case DeleteDecision::Keep:
      w.hold_deletes = true;
      break;
    case DeleteDecision::Delete:
      break;
  }
}

}  // namespace zelvane::sync
