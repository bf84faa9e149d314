#pragma once
// The one normal form of a Tarsel server address: scheme://host[:port].
//
// Threading: pure.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelvane::core {

// Trims surrounding white space; "empty" when nothing is left. Without "://"
// the secure scheme is put in front. "invalid" for text that is not a URL,
// has no host, carries a user name or password, or whose scheme is not http
// or https; "https-required" for http with a host that is not this machine's
// loopback. The result keeps only the scheme, the host and a non-default
// port.
Result<std::string> normalize_server(std::string_view text);

}  // namespace zelvane::core
