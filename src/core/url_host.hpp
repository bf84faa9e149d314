#pragma once
// Host parsing of the URL parser: IPv6 literals, opaque hosts of non-special
// schemes, domains (IDNA) and IPv4 addresses in all their legacy forms.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace zelvane::core::url_detail {

// The serialised host for `input` as it stood between "//" and the port or path.
Result<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace zelvane::core::url_detail
