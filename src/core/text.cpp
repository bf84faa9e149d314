/*
 * Trims, checks, repairs and cuts byte strings without locale or shared state. Validation and
 * repair both walk the text with utf8_sequence_at, which judges one sequence and says how far to
 * advance, while utf8_prefix relies on lead bytes alone and so needs input that is already valid.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

namespace zelvane::core {

namespace {
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_c_space(char c) { return is_ascii_ws(c) || c == '\v'; }
}  // namespace

std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_c_space(std::string_view s) noexcept {
  while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
  return s;
}

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b = byte(i);
  if (b < 0x80) return {1, true};
  std::size_t need = 0;
  // Only the first continuation byte can have a narrowed range: it shuts out overlong forms (E0
  // 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b == 0xE0) need = 2, lo = 0xA0;
  else if (b >= 0xE1 && b <= 0xEC) need = 2;
  else if (b == 0xED) need = 2, hi = 0x9F;
  else if (b >= 0xEE && b <= 0xEF) need = 2;
  else if (b == 0xF0) need = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) need = 3;
  else if (b == 0xF4) need = 3, hi = 0x8F;
  else return {1, false};
  std::size_t seen = 0;
  while (seen < need && i + 1 + seen < s.size()) {
    const std::uint8_t c = byte(i + 1 + seen);
    const std::uint8_t l = seen == 0 ? lo : 0x80, h = seen == 0 ? hi : 0xBF;
    if (c < l || c > h) break;
    ++seen;
  }
  // Counts the lead byte plus the accepted continuations, so the length is at least 1 and the
  // callers' loops advance. E2 82 followed by 'a' gives {2, false}, leaving 'a' to be read on its
  // own.
  return {1 + seen, seen == need};
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.valid) {
      out.append(s.substr(i, seq.length));
    } else {
      out += kReplacementChar;
    }
    i += seq.length;
  }
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++count;
  }
  // A truncated last sequence can push i past the end, hence the clamp.
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace zelvane::core
