#pragma once
// The check every resumable-upload location passes before it is used: the
// one the server hands back at creation and the one stored in a pair's
// state file alike.

#include <string_view>

namespace zelvane::sync {

inline constexpr std::string_view kUploadsPrefix = "/api/v1/vaulto/uploads/";

// Visible ASCII (or tab) only, and a path below the uploads endpoint.
bool is_upload_location(std::string_view location) noexcept;

}  // namespace zelvane::sync
