#pragma once

#include <string_view>

namespace zelvane::core {

// True only for the exact texts a URL parser prints for this machine's
// loopback: no case folding, no trimming, no resolution. Plain http is
// allowed for these hosts alone, so anything looser would weaken that rule.
bool is_loopback_host(std::string_view host) noexcept;

}  // namespace zelvane::core
