#pragma once
// The last two phases of a round: the remote deletions queued by
// reconciliation, and the daily purge of old trash folders and partial
// downloads.
//
// Threading: inside the round, on the blocking pool.

#include <expected>

#include "sync/engine/work.hpp"

namespace zelvane::sync {

net::TarselResult<void> delete_remote_node(const net::TarselSession& session, std::string_view id);

// A transport failure, 5xx or 429 ends the round; other failures go to
// errors and leave the item synchronised as before.
std::expected<void, SyncError> send_remote_deletions(RoundWork& w);

// At most once a day: trash folders older than 30 days and the temporary
// folder go. The stamp moves first, whatever happens.
void purge_trash(RoundWork& w);

}  // namespace zelvane::sync
