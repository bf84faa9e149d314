#include "sync/remote/node_id.hpp"

#include "core/url.hpp"

namespace zelvane::sync {

bool is_valid_node_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

net::TarselResult<void> check_node_id(std::string_view id) {
  if (!is_valid_node_id(id)) return std::unexpected(net::TarselError::invalid("id"));
  return {};
}

std::string node_path(std::string_view id, std::string_view suffix) {
  std::string path = "/api/v1/vaulto/nodes/" + core::percent_encode_component(id);
  path += suffix;
  return path;
}

}  // namespace zelvane::sync
