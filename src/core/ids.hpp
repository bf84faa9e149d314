#pragma once
// Identifiers that outside input names and that end up in paths, URLs and
// window labels. Pure functions, any thread.

#include <string_view>

namespace zelvane::core {

// A call's, conversation's or user's id from the server: 1 to 64 bytes of
// ASCII letters, digits and "-".
bool is_valid_call_id(std::string_view id) noexcept;

}  // namespace zelvane::core
