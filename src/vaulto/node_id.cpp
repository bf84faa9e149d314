/*
 * Lets an id into a request path only if it is made of hex digits and dashes.
 */
#include "vaulto/node_id.hpp"

#include <algorithm>

#include "core/url.hpp"

namespace zelvane::vaulto {

std::optional<net::TarselError> is_valid_node_id(std::string_view id) {
  // The empty test is needed because all_of answers true for an empty range.
  const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (ok) return std::nullopt;
  return net::TarselError::invalid("id");
}

net::TarselResult<void> check_node_id(std::string_view id) {
  if (auto error = is_valid_node_id(id)) return std::unexpected(std::move(*error));
  return {};
}

std::string node_path(std::string_view id, std::string_view suffix) {
  // Only the id is encoded; the suffix goes in raw and may bring slashes.
  std::string path = "/api/v1/vaulto/nodes/" + core::percent_encode_component(id);
  path += suffix;
  return path;
}

}  // namespace zelvane::vaulto
