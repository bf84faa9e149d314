/*
 * Judges names byte by byte, independent of locale: ids against an allowed ASCII set, file name
 * parts against a few refused forms.
 */
#include "core/ids.hpp"

#include <algorithm>

namespace zelvane::core {

bool is_valid_call_id(std::string_view id) noexcept {
  // all_of accepts an empty range, so emptiness is tested here.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_file_name_part(std::string_view part, std::size_t max_bytes) noexcept {
  if (part.empty() || part.size() > max_bytes || part == "." || part == "..") return false;
  // Without the explicit length 2, the set would end before the NUL.
  return part.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace zelvane::core
