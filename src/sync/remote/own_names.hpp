#pragma once
// Names of the client's own, which no request ever gives the server: the
// pair's metadata folder, and the names a node bears for a moment while
// another takes its place in a swap or a rotation ("<name>.zelvane-moving-
// <8 hex>" beside it). Every request that names an item on the server asks
// here first (transfers.hpp), so a name of the client's own reaches neither
// the server, nor its trash, nor another device, whichever path produced it;
// the one request allowed to give a node such a name is set_node_aside,
// which a ring takes back before its round ends.
//
// Threading: pure functions.

#include <string>
#include <string_view>

namespace zelvane::sync {

// The name a node at a place named `name` is given while another takes
// that place: random, so that no user's name meets it.
std::string set_aside_name(std::string_view name);
// Whether `aside` is the name a node at `key` was given so (beside it).
bool is_aside_of(std::string_view aside, std::string_view key);
// Whether the name is one set_aside_name gives, for any name.
bool is_set_aside_name(std::string_view name);
// The name a set-aside name was made from (`name` itself when it is none).
std::string_view name_before_aside(std::string_view name);
// Whether the key or a folder above it has such a name.
bool within_aside(std::string_view key);
// Whether the request layer refuses to give the server this name for an
// item: a set-aside name anywhere. The metadata folder's name is the
// client's own at the pair's root only (a user's folder deeper may bear
// it); the walk never yields it there, so no request is made for it.
bool is_client_own_name(std::string_view name);

}  // namespace zelvane::sync
