#pragma once
// The node record the server answers after creating a folder, moving a node
// or storing an upload, and its conversion into the tree's RNode.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json.hpp"
#include "sync/pair/state.hpp"

namespace zelvane::sync {

struct NodeResp {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::string name;
  std::int64_t size = 0;
};

inline auto json_fields(core::json::For<NodeResp>) {
  using namespace core::json;
  return std::tuple{required("id", &NodeResp::id), field("parent_id", &NodeResp::parent_id),
                    required("kind", &NodeResp::kind), required("name", &NodeResp::name),
                    field("size", &NodeResp::size)};
}

// The node as the tree keeps it; the server's answer carries no digest, so
// the caller supplies the one it knows (empty for folders and moves).
inline RNode rnode_from_resp(NodeResp resp, std::string sha256) {
  return RNode{std::move(resp.id), std::move(resp.parent_id), std::move(resp.kind), std::move(resp.name),
               resp.size, std::move(sha256), std::nullopt, {}};
}

}  // namespace zelvane::sync
