#pragma once
// The working sets of one round, shared by its phases: the local tree and
// the remote map as the round changes them, the hash cache, the clock and
// the prefix lists that later paths are skipped by. Dropped when the round
// ends, also when it ends early.
//
// Threading: owned by one round on one blocking-pool thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "sync/local/content_proof.hpp"
#include "sync/local/last_look.hpp"
#include "sync/local/paths.hpp"
#include "sync/local/safe_fs.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

// A move this device sent: node id, from, to (sent_moves.hpp).
struct SentMove {
  std::string id, from, to;
};

struct RoundWork {
  RoundWork(RoundContext& c, RoundStats& s, const SafeRoot& r, const core::Clock& k, LocalTree l = {},
            RemotePathMap m = {})
      : ctx(c),
        stats(s),
        root(r),
        clock(k),
        local(std::move(l)),
        remote(std::move(m)),
        proof(c.state.entries, local, c.proven, &replaced_bases) {}

  RoundContext& ctx;
  RoundStats& stats;
  const SafeRoot& root;
  const core::Clock& clock;
  LocalTree local;
  RemotePathMap remote;
  HashCache hashes;
  // Whether a file's size and time prove its content (see content_proof.hpp).
  StatProof proof;
  std::int64_t now_ns = 0;
  bool hold_deletes = false;  // the user refused a held mass deletion
  // Synced paths whose local item the scan left out (a link or special file
  // at their place, or the item renamed to a name that is not UTF-8): never
  // a local deletion.
  PathSet shadowed;
  // Keys that stand for two names on disk (one NFC form): left out of the
  // local tree, also in `shadowed`, and listed as blocked once each.
  PathSet twins;
  // Held paths named and counted as waiting where they were found: the
  // round lists them no second time.
  PathSet held_listed;
  // Synced items whose node the server still holds under a name or place
  // that cannot exist here: kept as they are, with all below them.
  PathSet kept_prefixes;
  // A server move waited for the local moves to be sent (the folder it is
  // in was not its own yet): the server's moves are carried once more after
  // them.
  bool remote_moves_after_local = false;
  PathSet trashed_prefixes;
  PathSet deletion_prefixes;
  std::vector<std::pair<std::string, std::string>> deletion_queue;  // (path, node id)
  // Folders holding remote nodes the remote map leaves out; found when the
  // first folder deletion asks.
  std::optional<std::set<std::string>> hidden_holders;
  // The nodes the remote map holds; made when the first synced item missing
  // from it asks.
  std::optional<std::unordered_set<const RNode*>> mapped_nodes;
  // Places holding another synced file than their base's, by lasting
  // identity, with that file's base; found before reconciliation changes a
  // base when something left its place (the moves' hints saw it), else when
  // it first meets a file of another identity than its base's.
  struct Stray {
    Base of;                     // the base whose file it is
    bool server_kept = false;    // that node stands at its own place there: the server did not move it
    bool own_file_gone = false;  // the place's own file is nowhere here: the user's acts removed it
  };
  std::optional<std::map<std::string, Stray>> strays;
  bool places_changed = false;  // the moves' hints found something
  // Synced files, edited where their identity tells nothing, whose base's
  // content the moves found at another place their node could not follow
  // (the server's node's, or which base went there cannot be told): what
  // stands at their places is another file, never their nodes' version.
  PathSet left_their_places;
  // Synced places a server move carried here emptied: the item there was
  // another base's, taken to that node's new place.
  PathSet emptied_by_server_moves;
  // New places the user's moves reached by what the items there hold (no
  // lasting identity told, no synced item's place): a tree copied then
  // removed looks just like one moved, so what stands there is the user's,
  // known to its nodes only by content; the server's own change of such a
  // node never renames or removes it.
  PathSet found_by_content;
  // Bases a move replaced (rekeyed over), a server's carried here or the
  // user's sent: their files' contents still count among what the synced
  // files held.
  std::vector<std::pair<std::string, Base>> replaced_bases;
  // The moves sent and not yet known to a saved state (sent_moves.hpp).
  std::vector<SentMove> sent_moves;
  // The notes file, open for appending while the round adds notes, so that
  // a thousand moves pay one write each and not a folder walk and an open;
  // dropped whenever the notes are written anew or a write to it fails.
  UniqueFd notes_file;
  // Nodes whose bases recall_sent_moves put where a round that saved no
  // state sent them: what else that round sent up (a new file's identity)
  // only its lost state knew.
  std::unordered_set<std::string> recalled_ids;
  // Places this round wrote a node's file to: as the user left them they
  // held something else, or nothing.
  PathSet brought_down;
  // Places whose bases recall_sent_moves put back from a note of a node
  // such a round made (a file sent up as new, a download): the saved state
  // knew no base there, so what the file holds is as unproven as any new
  // file's; the moves' look by content still sees it as the server's node
  // at a place no saved base held.
  PathSet made_by_a_stopped_round;
  // Versions a round that saved no state wrote here or sent, whose notes
  // the folder here denied (the file at the place holds other bytes now):
  // node id -> those bytes. The server showing one is no change of its own
  // this device has not seen, so a node the user replaced is deleted as
  // replaced, not kept under a conflict copy's name.
  std::unordered_map<std::string, HexDigest> versions_of_a_stopped_round;
  // The synced files by what they held (digest -> path and base), as the
  // bases were before reconciliation changed any (with those replaced by the
  // server's moves); made with the strays.
  std::optional<std::unordered_map<std::string, std::vector<std::pair<std::string, Base>>>> base_contents;
  // The server's files whose bytes no base at their place knows (edited or
  // made there since, or brought down by a round whose state was lost), by
  // digest -> their places on the server and nodes.
  std::optional<std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>> server_contents;
  // The server's moves of synced nodes this round did not carry here (each
  // waited, or found no item it may take): the base's key, the node's place
  // on the server. Listed by the last pass of the server's moves.
  std::vector<std::pair<std::string, std::string>> uncarried_server_moves;
  // The new files here that are the items of those nodes, with their
  // bases; found when reconciliation first meets a new file.
  std::optional<std::unordered_map<std::string, Base>> items_of_uncarried_moves;
  // Bases dropped this round (gone from both sides, or their file gone up
  // as a new node): a file moved here into a folder later kept as a
  // conflict copy may still be one of theirs (its node moved on the
  // server), which only they can tell.
  std::vector<std::pair<std::string, Base>> dropped_bases;
  // Where the last looks set files aside (last_look.hpp); removed with the
  // round's work.
  AsideFolder aside_folder{root};
};

// Round-ending kinds: transport failures, 5xx and 429; Unauthorized too
// where the caller says so (reconciliation).
bool is_fatal(const net::TarselError& e, bool unauthorized_fatal);
bool is_fatal(const SyncError& e, bool unauthorized_fatal);

// A name the server gave that may become a file-system name here.
bool usable_remote_name(std::string_view name);

}  // namespace zelvane::sync
