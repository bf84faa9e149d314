#pragma once
// The conversation directory: what the chat rule needs to know of each
// conversation, read strictly from the Tarsel's list.
//
// Threading: stateless; the directory lives in BgState under its mutex.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace zelvane::live {

struct Conv {
  std::string id;
  std::string kind;
  std::string name;
  std::string notify;
  std::optional<bool> notify_all;          // "notifyAll"; null = absent
  std::optional<std::string> muted_until;  // "mutedUntil"; null = absent
};

using ConvMap = std::unordered_map<std::string, Conv>;

inline constexpr std::size_t kMaxConversations = 5000;

// The body of the directory request: {"items":[Conv...]} or [[Conv...]].
// Keeps the first 5000 items; a repeated id keeps the later item. One bad
// item rejects the whole list.
core::Result<ConvMap> parse_conversation_list(std::string_view body);

}  // namespace zelvane::live
