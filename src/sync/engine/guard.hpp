#pragma once
// Holding back a mass deletion until the user decides.
//
// Threading: inside the round.

#include <cstddef>

#include "sync/engine/work.hpp"

namespace zelvane::sync {

inline constexpr std::size_t kMinDeleteLimit = 50;
inline constexpr std::size_t kMaxPendingDeletes = 1000;

// Sets held_deletes or the round's hold-deletes flag and keeps
// pending_deletes up to date.
void apply_delete_guard(RoundWork& w);

}  // namespace zelvane::sync
