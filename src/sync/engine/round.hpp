#pragma once
// One round of two-way sync of one pair: remote tree refresh, local scan,
// moves, the mass-delete guard, reconciliation of every path, remote
// deletions and the daily trash purge. Every completed step is recorded in
// ctx.state at once, so a round that ends early leaves a true state; saving
// it is the caller's decision.
//
// Threading: blocking work (network, disk, hashing): run it on the runtime's
// blocking pool, never on the GTK main thread, one round at a time per pair
// with exclusive use of the context.

#include <expected>

#include "core/time.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

std::expected<RoundStats, SyncError> run_round(RoundContext& ctx, const core::Clock& clock = core::system_clock());

}  // namespace zelvane::sync
