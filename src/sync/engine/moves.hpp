#pragma once
// Carrying moves and renames over before paths are compared: remote moves
// (recognised by node id) are renamed locally; local moves (folders by their
// child names, files by size and content) are sent to the server.
//
// Threading: inside the round, on the blocking pool.

#include <expected>

#include "sync/engine/work.hpp"

namespace zelvane::sync {

inline constexpr std::size_t kMaxVanishedFolders = 50;
inline constexpr std::size_t kMaxAppearedFolders = 200;

void apply_remote_moves(RoundWork& w);
// A fatal request failure or a failed hash ends the round.
std::expected<void, SyncError> send_local_moves(RoundWork& w);

}  // namespace zelvane::sync
