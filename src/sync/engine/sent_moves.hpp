#pragma once
// What this device sent, kept beside the pair's folder until a saved state
// knows it. An act reaches the server before the round that sent it saves
// its state; killed in between, the next start would take the act for the
// server's own change or for nothing it knows:
// - a move: the node away from its base's place looks moved by the server,
//   and a later move of the item here (a swap, a rename over) then gives
//   one content two nodes; noted before it is sent;
// - a node made (a new file sent up, a folder made, an upload the server
//   kept as a copy): a node without a base, so the file moved or renamed
//   over another here goes up again and its content lives in two nodes;
//   noted, with the base the round recorded, once the server answered;
// - a new version: the base's old bytes make the file look edited on both
//   sides; noted as a node made;
// - a download (no request that changes a node, but the same gap): the
//   file written here is known to no base, so where no identity lasts a
//   swap of it with another file reads as an edit of that file, and its
//   node takes the other's bytes; noted as a node made.
// - a server's move carried here (a rename here, the same gap): where no
//   identity lasts a file at its new place (or below the folder moved),
//   edited since, reads as a new file beside the node; noted as a node
//   made, whose base the saved state knows at the old place
//   (recall_sent_moves).
// A deletion sent needs no note: the listing no longer holds the node, and
// a base gone from both sides is forgotten. The next round first puts back
// into the bases every noted act that the server's listing proves (the
// node's id at the noted place, with the noted bytes) and the loaded bases
// do not know, and, for a node's note where no identity lasts, that the
// folder here does not deny (another file's bytes at the noted place). The
// pair's state file is untouched, so the version before
// reads it as ever (and skips the notes of nodes).
//
// Threading: inside the round, on the blocking pool.

#include <cstddef>
#include <string>

#include "sync/engine/work.hpp"

namespace zelvane::sync {

// The notes' bound: what a round of the largest tree a pair may hold
// (200,000 items) writes, each sent up as new (a node's note is about 200
// bytes and its path). A longer file is read as far as the bound
// (recall_sent_moves).
inline constexpr std::size_t kMaxSentNotesBytes = std::size_t{64} << 20;

// Before the round's moves: the bases learn each noted node and move the
// server shows done (a move: its node at the destination, the base still at
// the origin; a node the stopped round knew at a newer place: its base still
// at the old one, with the same item or with an item gone); notes the bases
// know already, or whose node is elsewhere or holds other bytes, are
// dropped. A node made
// from a file whose own node the server deleted takes that file's identity
// from the deleted node's base.
void recall_sent_moves(RoundWork& w);

// Before a move is sent: false when it cannot be noted (the move is then
// not sent; reconciliation carries its places).
bool note_sent_move(RoundWork& w, const std::string& id, const std::string& from, const std::string& to);

// After the server made the node at `key` or took its new version, or its
// version was written here, and the round recorded its base: notes that
// base.
void note_sent_node(RoundWork& w, const std::string& key);

}  // namespace zelvane::sync
