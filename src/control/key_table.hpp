#pragma once
// Physical keys by their W3C KeyboardEvent code name, with the Linux input
// event code of each; the X11 key code is that code + 8.
//
// Threading: read-only data; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelvane::control {

struct KeyRow {
  std::string_view name;
  std::uint16_t evdev;
};

std::span<const KeyRow> key_code_table();

// The X11 key code of a table name (exact, case-sensitive), or none.
std::optional<std::uint8_t> lookup_key_code(std::string_view name);

}  // namespace zelvane::control
