#pragma once
// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL
// alphabet without padding for header values. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zelvane::core {

std::string base64_encode(std::string_view bytes);

// "-" and "_" for "+" and "/", no "=" at the end.
std::string base64url_encode(std::string_view bytes);

// Standard alphabet, padded to a multiple of four, canonical (the bits the
// padding leaves over are zero); no white space or anything else. None when
// the text is not exactly that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zelvane::core
