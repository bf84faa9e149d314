/*
 * Answers WebKit's requests for the app scheme from a lookup callback. register_app_scheme gives
 * the context a heap Handler that holds the lookup; for each request on_request reduces the URL
 * with app_request_path, asks the lookup and sends what it found, or a 404, through finish. One
 * reserved path is ended as a cancelled load before the lookup is asked.
 */
#include "webshell/app_scheme.hpp"

#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "webshell/protocol.hpp"

namespace zelvane::webshell {
namespace {

struct Handler {
  AssetLookup lookup;
};

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            const std::string& content_type) {
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned; the GBytes deletes it when its last reference goes.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Whoever still needs these objects holds a reference, so only ours are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = app_request_path(uri ? uri : "");
  if (path && *path == protocol::kRefusedPath) {
    // A cancelled load shows no error page: the page before it stays.
    GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, "navigation refused");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::optional<SchemeResponse> found;
  if (path && handler->lookup) {
    try {
      found = handler->lookup(*path);
    } catch (const std::exception& e) {
      log::error(log::target::app, "app scheme lookup failed for {}: {}", *path, e.what());
    }
  }
  if (!found) {
    finish(request, 404, "Not Found", "not found", "text/plain; charset=utf-8");
    return;
  }
  finish(request, 200, "OK", std::move(found->body), found->content_type);
}

}  // namespace

std::optional<std::string> app_request_path(std::string_view uri) {
  const std::string text(uri);
  // The encoded flag keeps percent escapes as written, so "%2F" stays apart from a real slash in
  // the path given to the lookup.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<std::string> out;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && g_ascii_strcasecmp(scheme, "app") == 0 && host && g_ascii_strcasecmp(host, "localhost") == 0 &&
      g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr) {
    const char* path = g_uri_get_path(parsed);
    std::string p = (path && *path) ? path : "/";
    if (const char* query = g_uri_get_query(parsed)) {
      p += '?';
      p += query;
    }
    out = std::move(p);
  }
  g_uri_unref(parsed);
  return out;
}

void register_app_scheme(WebKitWebContext* context, AssetLookup lookup) {
  // The context owns the Handler from the registration on and frees it through the destroy
  // function.
  auto* handler = new Handler{std::move(lookup)};
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, handler,
                                         [](gpointer p) { delete static_cast<Handler*>(p); });
  // The local pages are a secure context (crypto, storage, module scripts)
  // and fetch their own assets.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zelvane::webshell
