#pragma once
// The Unicode services of folder sync, all locale-independent (the root
// locale, never the user's language): NFC for path keys, the full lower-case
// mapping for ignore matching, White_Space trimming and cutting UTF-8 by bytes.
// UTF-8 checks and cutting by characters are core's (core/text.hpp).
//
// Threading: pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvane::sync {

// Canonical composition (NFC). Text that is not valid UTF-8 comes back as is.
std::string nfc_name(std::string_view text);

// The full lower-case mapping of the root locale ("İ" becomes "i̇", never the
// Turkish dotless forms). Text that is not valid UTF-8 comes back as is.
std::string lower_full(std::string_view text);

// Without leading and trailing characters of the White_Space property.
std::string_view trim_white_space(std::string_view text) noexcept;

// The longest prefix of valid UTF-8 text that has at most max_bytes bytes
// and ends on a character boundary.
std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace zelvane::sync
