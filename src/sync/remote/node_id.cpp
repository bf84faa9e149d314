/*
 * Turns the id check's optional error into a result, and builds a node's request path with the id
 * percent-encoded and the suffix appended as given.
 */
#include "sync/remote/node_id.hpp"

#include "core/url.hpp"
#include "sync/local/trash.hpp"

namespace zelvane::sync {

net::TarselResult<void> check_node_id(std::string_view id) {
  if (auto error = is_valid_node_id(id)) return std::unexpected(std::move(*error));
  return {};
}

std::string node_path(std::string_view id, std::string_view suffix) {
  std::string path = "/api/v1/vaulto/nodes/" + core::percent_encode_component(id);
  path += suffix;
  return path;
}

}  // namespace zelvane::sync
