#include "core/loopback.hpp"

namespace zelvane::core {

bool is_loopback_host(std::string_view host) noexcept {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

}  // namespace zelvane::core
