#pragma once
// Visiting every path of the three views once, in byte order, and taking the
// one action its local item, remote node and base call for.
//
// Threading: inside the round, on the blocking pool; one path at a time.

#include <expected>

#include "sync/engine/path_list.hpp"
#include "sync/engine/work.hpp"

namespace zelvane::sync {

inline constexpr std::int64_t kBusyWindowNs = 2'000'000'000;

// The sorted union of the three views' paths.
PathList union_paths(const RoundWork& w);

// A round-ending failure (Unauthorized, transport, 5xx, 429) is returned;
// every other failure of a path goes to errors.
std::expected<void, SyncError> reconcile_paths(RoundWork& w, const PathList& paths);

}  // namespace zelvane::sync
