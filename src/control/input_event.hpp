#pragma once
// One remote input event as the meeting page sends it, the strict reading of
// its JSON (an object tagged by "t", or the same as a positional array) and
// the value rules an accepted event must meet.
//
// Threading: pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"

namespace zelvane::control {

struct Move {
  double x = 0, y = 0;
  bool operator==(const Move&) const = default;
};
struct Down {
  double x = 0, y = 0;
  std::uint8_t b = 0;
  bool operator==(const Down&) const = default;
};
struct Up {
  double x = 0, y = 0;
  std::uint8_t b = 0;
  bool operator==(const Up&) const = default;
};
struct Wheel {
  double x = 0, y = 0;
  std::int32_t dx = 0, dy = 0;
  bool operator==(const Wheel&) const = default;
};
struct KeyDown {
  std::string c;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  std::string c;
  bool operator==(const KeyUp&) const = default;
};
struct Text {
  std::string s;
  bool operator==(const Text&) const = default;
};

using Ev = std::variant<Move, Down, Up, Wheel, KeyDown, KeyUp, Text>;

// None when the value is not a readable event ("invalid" to the page).
std::optional<Ev> parse_ev(const core::json::Value& value);

// The value rules: positions within 0..1, buttons 0..2, wheel steps within
// -50..50 and not both 0, key names of the key table, texts of 1 to 2000
// characters without U+0000.
bool ev_within_rules(const Ev& ev);

}  // namespace zelvane::control
