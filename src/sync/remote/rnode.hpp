#pragma once
// One Vaulto node as the server lists it and as a pair keeps it in its remote
// tree, and the shorter node record the server answers after a change.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json.hpp"

namespace zelvane::sync {

struct RNode {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;  // "folder", or any file kind
  std::string name;
  std::int64_t size = 0;
  std::string sha256;  // lower-case hex; empty for folders or when unknown
  std::optional<std::string> trashed_at;
  std::string role;

  bool is_folder() const { return kind == "folder"; }
  bool operator==(const RNode&) const = default;
};

inline auto json_fields(core::json::For<RNode>) {
  using namespace core::json;
  return std::tuple{required("id", &RNode::id),         field("parent_id", &RNode::parent_id),
                    required("kind", &RNode::kind),     required("name", &RNode::name),
                    field("size", &RNode::size),        field("sha256", &RNode::sha256),
                    field("trashed_at", &RNode::trashed_at), field("role", &RNode::role)};
}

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
