#pragma once
// The `app` URI scheme: app://localhost/<path>?<query> answered from the
// compiled-in asset set.
//
// Threading: the lookup runs on the main thread, once per request.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct _WebKitWebContext;

namespace zelvane::webshell {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct SchemeResponse {
  std::string body;
  std::string content_type;
};

// Given the path with its query as the URL carries it ("/reply.html?key=a"),
// the asset or nothing (answered 404).
using AssetLookup = std::function<std::optional<SchemeResponse>(std::string_view path_with_query)>;

// "/index.html?x=1" from "app://localhost/index.html?x=1#f"; nothing when the
// URL is not on app://localhost.
std::optional<std::string> app_request_path(std::string_view uri);

// Registers the scheme on the context, marked secure and CORS-enabled.
void register_app_scheme(_WebKitWebContext* context, AssetLookup lookup);

}  // namespace zelvane::webshell
