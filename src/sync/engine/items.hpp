#pragma once
// Carrying one item across and recording the result: downloads into place,
// new local items pushed to the server, both versions kept on a conflict,
// and the two small path helpers the moves and transfers share.
//
// Threading: blocks on the network and the disk; runs inside the round on
// the blocking pool, one item at a time.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/engine/work.hpp"
#include "sync/local/last_look.hpp"
#include "sync/remote/transfers.hpp"

namespace zelvane::sync {

// The on-disk relative path of the key's parent folder.
std::string disk_parent(std::string_view key, const LocalTree& local);

// Moves the entries of a folder and everything below it under a new key.
void rekey_entries(BaseMap& entries, std::string_view from, std::string_view to);

// Brings the node to the key's place. A target that is not what the scan saw
// (or appeared since) is left alone and counted as skipped. A local file is
// replaced only holding what `proven` held (its content was proven so), as
// the last look finds it (last_look.hpp); a file that does not goes back and
// is counted as skipped. `rule` names the rule that decided to replace or
// remove what is here, for the log.
std::expected<void, SyncError> download_item(RoundWork& w, const std::string& key, const RNode& node,
                                             const std::optional<LocalEntry>& local, const Base* proven = nullptr,
                                             std::string_view rule = "server_change");

// The last look of this round's replacements and removals: the digest a
// file must hold where its stat cannot prove it (by its base, or at
// `proven_key` by `proven`, the base whose content was proven there, as
// another node's file is), and the conflict copy's name of a file that
// cannot go back.
LastLook last_look_of(RoundWork& w, std::string_view proven_key = {}, const Base* proven = nullptr);

// Creates the server's counterpart of a new local item.
std::expected<void, SyncError> upload_new_item(RoundWork& w, const std::string& key, const LocalEntry& local);

// Keeps both versions: the local one under a conflict copy's name (pushed
// unless local_only), the remote one at the key. `rule` names the rule that
// decided it, for the log.
std::expected<void, SyncError> resolve_conflict(RoundWork& w, const std::string& key, const LocalEntry& local,
                                                const RNode& remote, bool local_only, std::string_view rule);

// Of the files below a folder kept as a conflict copy, those that are
// another synced node's file, which that node still holds on the server:
// left to that node (trashed here), never uploaded as a second one.
std::expected<std::unordered_set<std::string>, SyncError> leave_to_their_nodes(
    RoundWork& w, const std::vector<std::pair<std::string, LocalEntry>>& below);

// An upload of the file as it was hashed; the transfer stops if it changes.
UploadRequest upload_request(const RoundWork& w, std::string_view disk_path, const HashedFile& hashed);

// The conflict copy's name for an on-disk name, at the round's time.
std::string conflict_name_for(const RoundWork& w, std::string_view disk_name);

// A conflict copy's name for `name` beside the item at `key`, with its key,
// that nothing here, on the server or in the bases holds yet; none when
// every numbered variant is taken. A copy at a place a base still holds
// would be taken next for that item edited, and its node would hold two
// files.
std::optional<std::pair<std::string, std::string>> free_conflict_place(const RoundWork& w, std::string_view key,
                                                                       std::string_view name);

}  // namespace zelvane::sync
