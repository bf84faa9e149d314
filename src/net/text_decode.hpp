#pragma once
// Turning a response body into text the way a browser would: the charset of
// the Content-Type header (WHATWG labels), a byte-order mark winning over it,
// UTF-8 by default, and U+FFFD for every byte sequence that cannot be decoded.

#include <optional>
#include <string>
#include <string_view>

namespace zelvane::net {

// The canonical WHATWG encoding name for a label ("latin1" → "windows-1252"),
// or none for an unknown label. Labels are matched case-insensitively after
// trimming ASCII white space.
std::optional<std::string> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, if any (quotes removed).
std::optional<std::string> charset_param(std::string_view content_type);

// Decodes body bytes to UTF-8 text.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace zelvane::net
