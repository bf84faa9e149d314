#pragma once
// Text helpers every subsystem shares: ASCII white space, UTF-8 validation,
// repair and cutting by Unicode scalar values. Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvane::core {

// U+FFFD in UTF-8: what stands for every undecodable sequence.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The text with ASCII letters lowered; other bytes as they are.
std::string lower_ascii(std::string_view text);

// Space, tab, line feed, form feed and carriage return (the web's ASCII
// white space) removed from both ends.
std::string_view trim_ascii(std::string_view text) noexcept;

// The same with vertical tab too: the C locale's isspace() set, which most
// hand-typed values (addresses, host names, tokens, links) are trimmed by.
std::string_view trim_c_space(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

// The UTF-8 sequence that starts at bytes[i] (i < size): its length in bytes
// and whether it is well formed. An ill-formed one spans its maximal subpart,
// the bytes a decoder turns into one U+FFFD.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t i) noexcept;

// UTF-8 with every invalid sequence replaced by U+FFFD (maximal subparts,
// as the Encoding Standard decodes).
std::string utf8_replace_invalid(std::string_view bytes);

// The first n Unicode scalar values of valid UTF-8 text; never splits one.
std::string utf8_prefix(std::string_view text, std::size_t n);

}  // namespace zelvane::core
