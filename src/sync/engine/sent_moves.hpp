#pragma once
// The moves this device sent, kept beside the pair's folder until a saved
// state knows them. A move reaches the server before the round that sent
// it saves its state; killed in between, the next start would find the
// node away from its base's place and take that for the server's own move,
// and a later move of the item here (a swap, a rename over) would then give
// one content two nodes. Each move is noted before it is sent, and the next
// round first puts back into the bases every noted move that the server
// shows done and the loaded bases do not know. The pair's state file is
// untouched, so the version before reads it as ever.
//
// Threading: inside the round, on the blocking pool.

#include <string>

#include "sync/engine/work.hpp"

namespace zelvane::sync {

// Before the round's moves: the bases learn each noted move the server
// shows done (its node at the destination, the base still at the origin);
// notes the bases know already, or whose node is elsewhere, are dropped.
void recall_sent_moves(RoundWork& w);

// Before a move is sent: false when it cannot be noted (the move is then
// not sent; reconciliation carries its places).
bool note_sent_move(RoundWork& w, const std::string& id, const std::string& from, const std::string& to);

}  // namespace zelvane::sync
