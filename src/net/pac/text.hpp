#pragma once
// Small text rules shared by the PAC sources, the natives and the worker:
// Unicode White_Space trimming and the conversion of the engine's internal
// strings (CESU-8) into UTF-8. Validation and cutting are core/text.hpp's.

#include <string>
#include <string_view>

namespace zelvane::net::pac {

// Every byte of an ill-formed sequence becomes U+FFFD: not the same as
// core::utf8_replace_invalid (one U+FFFD per maximal subpart), so the text a
// helper program prints is read here as it always was.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text) noexcept;
// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view text);
// The engine's strings keep characters beyond U+FFFF as surrogate pairs of
// three bytes each: pairs are joined, lone surrogates become U+FFFD.
std::string engine_to_utf8(std::string_view bytes);
// The same as UTF-16 code units, as script code sees them.
std::u16string engine_to_utf16(std::string_view bytes);
// Unicode White_Space.
bool is_unicode_space(char32_t c) noexcept;

}  // namespace zelvane::net::pac
