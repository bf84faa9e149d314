#pragma once
// The round's views of the two sides beyond the scan: the remote map (paths
// of the remote tree that may exist here and that no ignore rule matches),
// the bases the ignore rules now hide, and the synced paths whose local item
// the scan had to leave out.
//
// Threading: runs inside the round; the shadow check reads folders below the
// root through the safe layer.

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/local/ignore.hpp"
#include "sync/local/paths.hpp"
#include "sync/local/safe_fs.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/tree_paths.hpp"

namespace zelvane::sync {

struct RoundWork;

// How many items a look for synced items by their content (where the file
// system keeps no identity) may look at and hash in one round, per look.
inline constexpr std::size_t kContentLookBudget = 10000;

// What the round set aside, by identity (known ones only), with whether
// each is a folder: a synced item among them went where sync cannot carry it.
using AsideItems = std::unordered_map<ItemKey, bool, ItemKeyHash>;

// Every node below the remote root with a path. A node whose name cannot be a
// local name (not UTF-8, "", ".", "..", a "/" inside, or not portable) gives
// no path to itself or anything below it and is reported in `unusable` (by
// the path it would have had, when that can be shown); an ignored node gives
// none either. Of two nodes with one path the first entered keeps it.
RemotePathMap build_remote_map(const RemoteTree& tree, const std::string& remote_id,
                               const std::vector<IgnoreRule>& rules, std::vector<std::string>& unusable);

// The ids of the folders that hold, at any depth, a node the remote map
// leaves out (ignored, an unusable name, or a second node of one path): the
// server holds content there that this computer never had.
std::set<std::string> folders_with_hidden_nodes(const RemoteTree& tree, const std::string& remote_id,
                                                const RemotePathMap& remote);

// Whether the path or a folder above it is ignored.
bool ignored_path(const std::vector<IgnoreRule>& rules, std::string_view path, bool is_dir);

// Forgets the bases of ignored paths, so that a new rule never reads as a
// deletion on either side.
void forget_ignored_bases(BaseMap& entries, const std::vector<IgnoreRule>& rules);

// Takes out of the local tree every key that stands for two names on disk
// (one NFC form), with everything below it, and gives those keys: neither
// name is synced while both are there, and neither may stand in for the
// other (uploaded over its node, deleted for it, or written into).
PathSet set_twins_aside(LocalTree& local, AsideItems* aside = nullptr);

// Synced paths missing from the scan that may still be here as something
// the scan left out: an item it leaves out at their place (a link, a FIFO, a
// device), or the same item renamed to a name that is not UTF-8 (`foreign`,
// as the walk passed those over), told by its inode wherever it went, also
// out of a folder deleted since; such an item is held also when another item
// took its place here. A base that has no inode yet may be any such item of
// its kind beside it. Every other synced item missing from the scan is gone,
// whatever else its folder holds.
PathSet find_shadowed(const SafeRoot& root, const BaseMap& entries, const LocalTree& local,
                      const ForeignNames& foreign);

// A held item follows what the server did to its node since it was synced.
// Still at its path: held as before. Moved there, an item held for having
// been renamed here to a name that is not UTF-8 (told by its inode) is held
// at the node's new path, its bases moved along, unless something is at
// that path already. Otherwise (deleted there, moved out of the pair's
// sight, another hold, a path taken) the hold ends and its bases go, so
// nothing stays pending for a node that is not there, and a folder the user
// deleted around it is no longer kept for it. Nothing on disk is touched.
void follow_held_nodes(BaseMap& entries, PathSet& held, const LocalTree& local, const RemotePathMap& remote,
                       const ForeignNames& foreign);

// Takes out of the local tree what stands at a held item's place (a new item
// where one was renamed away), with everything below it: it is not the item
// the server holds there, so no phase may take it for that item, move a node
// into it or send it up while the hold lasts. Gives how many items wait
// there.
std::size_t set_held_places_aside(LocalTree& local, const PathSet& held, AsideItems* aside = nullptr);

// Synced items gone from their places to where sync cannot carry them: set
// aside (`aside`; those in `counted` were counted there as waiting), inside
// a held place or a folder the server holds under a name that cannot exist
// here, or inside a folder the walk passed over for its name (looked into,
// `budget` items at most). Each is held (its base, and so its server copy,
// stays while it waits there), follows what the server does to its node as
// a held item does, and is named in blocked_paths and counted as waiting.
// A look that runs out before it could tell holds the rest: a deletion is
// never sent on a guess. Runs after the moves were carried.
void hold_items_gone_where_sync_cannot_go(RoundWork& w, const AsideItems& aside, const AsideItems& counted,
                                          const ForeignNames& foreign, std::size_t budget = kMaxLocalEntries);

}  // namespace zelvane::sync
