#pragma once
// The product's own name and the rule that makes a server's organisation
// name fit to show in its place. Pure functions, any thread.

#include <string>
#include <string_view>

namespace zelvane::shell {

inline constexpr std::string_view kProductName = "Zelvane Tarsel";

// Control and bidirectional-format characters dropped, white space runs
// collapsed to one space and trimmed, at most 80 characters; empty becomes
// the product name.
std::string sanitize_org_name(std::string_view name);

}  // namespace zelvane::shell
