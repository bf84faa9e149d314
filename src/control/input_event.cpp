/*
 * Turns a JSON value into a typed event in two separate steps. parse_ev checks the shape, types
 * and integer ranges through a table of member readers, and ev_within_rules then checks the
 * values. A parsed event may therefore still break the rules, and a caller must run both before
 * acting on it.
 */
#include "control/input_event.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "control/key_table.hpp"

namespace zelvane::control {

namespace {

using core::json::Value;

// Reads one member into its field; false when its JSON type or range is wrong.
bool read_double(const Value& v, double& out) {
  if (!v.is_number()) return false;
  // Integers are accepted as well; the 0..1 range is left to ev_within_rules.
  out = v.get<double>();
  return true;
}

bool read_button(const Value& v, std::uint8_t& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Refused before the cast, which would turn 256 into button 0.
    if (n > 255) return false;
    out = static_cast<std::uint8_t>(n);
    return true;
  }
  if (v.is_number_integer()) return false;  // negative
  return false;
}

bool read_steps(const Value& v, std::int32_t& out) {
  // This branch settles every value stored as unsigned, so the next one is left with the negative
  // integers. A fraction such as 1.5 matches neither and is refused.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(n);
    return true;
  }
  return false;
}

bool read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The variant's members in declaration order, each with its reader.
struct Member {
  const char* name;
  // The readers capture the caller's local variables by reference, so a table must not outlive the
  // call that built it.
  std::function<bool(const Value&)> read;
  // An absent member that is not required keeps its field's initial value, 0 for the numeric ones.
  bool required = false;
};

// On failure some fields may already be written, so callers discard the event.
bool read_members(const Value& value, const std::vector<Member>& members) {
  if (value.is_array()) {
    // Element 0 is the tag and the members follow it. The array must not be empty, or the unsigned
    // subtraction would wrap; parse_ev has ruled that out. Surplus elements are refused here,
    // whereas unknown members of an object are ignored.
    if (value.size() - 1 > members.size()) return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // ["m", 0.5] sets x and leaves y at 0.
      if (i + 1 < value.size()) {
        if (!members[i].read(value[i + 1])) return false;
      } else if (members[i].required) {
        return false;
      }
    }
    return true;
  }
  for (const auto& m : members) {
    auto it = value.find(m.name);
    if (it == value.end()) {
      if (m.required) return false;
      continue;
    }
    if (!m.read(*it)) return false;
  }
  return true;
}

// The readers write into this function's own copy of ev, so the result is built only after
// read_members has filled it.
template <class P>
std::optional<Ev> read_pointer(const Value& value, P ev, std::vector<Member> extra) {
  std::vector<Member> members = {{"x", [&](const Value& v) { return read_double(v, ev.x); }},
                                 {"y", [&](const Value& v) { return read_double(v, ev.y); }}};
  for (auto& m : extra) members.push_back(std::move(m));
  if (!read_members(value, members)) return std::nullopt;
  return Ev(ev);
}

bool position_ok(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
    // counts once. This relies on valid UTF-8.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::optional<Ev> parse_ev(const Value& value) {
  const Value* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find("t");
    if (it == value.end()) return std::nullopt;
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return std::nullopt;
    tag = &value[0];
  } else {
    return std::nullopt;
  }
  if (!tag->is_string()) return std::nullopt;
  const std::string t = tag->get<std::string>();
  if (t == "m") return read_pointer(value, Move{}, {});
  // Press and release have the same members; without "b" the button is 0.
  if (t == "d" || t == "u") {
    std::uint8_t b = 0;
    double x = 0, y = 0;
    std::vector<Member> members = {{"x", [&](const Value& v) { return read_double(v, x); }},
                                   {"y", [&](const Value& v) { return read_double(v, y); }},
                                   {"b", [&](const Value& v) { return read_button(v, b); }}};
    if (!read_members(value, members)) return std::nullopt;
    if (t == "d") return Ev(Down{x, y, b});
    return Ev(Up{x, y, b});
  }
  if (t == "w") {
    Wheel w;
    std::vector<Member> members = {{"x", [&](const Value& v) { return read_double(v, w.x); }},
                                   {"y", [&](const Value& v) { return read_double(v, w.y); }},
                                   {"dx", [&](const Value& v) { return read_steps(v, w.dx); }},
                                   {"dy", [&](const Value& v) { return read_steps(v, w.dy); }}};
    if (!read_members(value, members)) return std::nullopt;
    return Ev(w);
  }
  if (t == "kd" || t == "ku" || t == "txt") {
    std::string s;
    // The name matters only in the object form. Being required, it makes ["kd"] unreadable while
    // ["m"] is accepted.
    const char* name = t == "txt" ? "s" : "c";
    if (!read_members(value, {{name, [&](const Value& v) { return read_text(v, s); }, true}})) return std::nullopt;
    if (t == "kd") return Ev(KeyDown{std::move(s)});
    if (t == "ku") return Ev(KeyUp{std::move(s)});
    return Ev(Text{std::move(s)});
  }
  return std::nullopt;
}

bool ev_within_rules(const Ev& ev) {
  // There is one overload for each alternative of Ev; a new alternative without one does not
  // compile.
  struct Visitor {
    bool operator()(const Move& e) const { return position_ok(e.x) && position_ok(e.y); }
    bool operator()(const Down& e) const { return position_ok(e.x) && position_ok(e.y) && e.b <= 2; }
    bool operator()(const Up& e) const { return position_ok(e.x) && position_ok(e.y) && e.b <= 2; }
    bool operator()(const Wheel& e) const {
      // The limits also bound the work, since the worker clicks once per step: at most 100 clicks
      // for one event.
      return position_ok(e.x) && position_ok(e.y) && e.dx >= -50 && e.dx <= 50 && e.dy >= -50 && e.dy <= 50 &&
             (e.dx != 0 || e.dy != 0);
    }
    bool operator()(const KeyDown& e) const { return lookup_key_code(e.c).has_value(); }
    bool operator()(const KeyUp& e) const { return lookup_key_code(e.c).has_value(); }
    bool operator()(const Text& e) const {
      const std::size_t n = scalar_count(e.s);
      // The length is in characters, so 2000 four-byte characters, 8000 bytes, still pass.
      return n >= 1 && n <= 2000 && e.s.find('\0') == std::string::npos;
    }
  };
  return std::visit(Visitor{}, ev);
}

}  // namespace zelvane::control
