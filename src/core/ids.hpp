#pragma once
// Identifiers that outside input names and that end up in paths, URLs and
// window labels. Pure functions, any thread.

#include <cstddef>
#include <string_view>

namespace zelvane::core {

// A call's, conversation's or user's id from the server: 1 to 64 bytes of
// ASCII letters, digits and "-".
bool is_valid_call_id(std::string_view id) noexcept;

// Whether a text can be one file name joined to a folder without leaving it:
// 1 to max_bytes bytes, no "/" or NUL, not "." or "..".
bool is_file_name_part(std::string_view part, std::size_t max_bytes = 255) noexcept;

}  // namespace zelvane::core
