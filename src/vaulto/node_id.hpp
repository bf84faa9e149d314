#pragma once
// Node and folder ids from the server or a page go into request paths only
// after this check, so that an id can never add a path step or a query.

#include <optional>
#include <string>
#include <string_view>

#include "net/tarsel.hpp"

namespace zelvane::vaulto {

// Nothing for 1 to 64 characters of hex digits and "-"; else Invalid "id".
std::optional<net::TarselError> is_valid_node_id(std::string_view id);

// is_valid_node_id as a result: Invalid "id" when the id
// fails the check.
net::TarselResult<void> check_node_id(std::string_view id);

// "/api/v1/vaulto/nodes/<id>" followed by suffix; the id must have passed
// the check (it is still percent-encoded, which leaves a valid id as it is).
std::string node_path(std::string_view id, std::string_view suffix = {});

}  // namespace zelvane::vaulto
