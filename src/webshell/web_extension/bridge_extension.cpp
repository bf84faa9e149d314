// The web-process half of the page bridge. It installs window.__zelvaneBridge
// in every frame, bound to that frame, so that the view learns the caller's
// frame URL from WebKit and never from the page; it then runs the page-API
// script, delivers named events to the main frame, keeps the main frame
// from fetching an address the view refused (and, when told, any frame), and
// tells the view when the user clicked a link the top document follows itself.
//
// Threading: everything here runs on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "webshell/protocol.hpp"
#include "webshell/web_extension/store_guard.hpp"
#include "webshell/web_extension/store_protocol.hpp"

namespace {

namespace protocol = zelvane::webshell::protocol;

std::string g_page_api;  // NOLINT: set once at initialisation
// The context keeps every store in memory (a private window).
bool g_private = false;  // NOLINT: set once at initialisation

// The page's main frame, remembered as its window object is made: events go
// to the main frame only.
constexpr const char* kMainFrameKey = "zelvane-main-frame";

struct Binding {
  WebKitWebPage* page = nullptr;  // weak: the page owns its frames' scripts
  WebKitFrame* frame = nullptr;   // strong
  // The document's origin is opaque (a sandboxed frame or a CSP sandbox):
  // read before any page script runs, since a page may replace self.origin.
  bool opaque = false;
  Binding(WebKitWebPage* p, WebKitFrame* f) : page(p), frame(WEBKIT_FRAME(g_object_ref(f))) {
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
  }
  ~Binding() {
    if (page) g_object_remove_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
    g_object_unref(frame);
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
};

using BindingRef = std::shared_ptr<Binding>;

struct Pending {
  JSCValue* resolve;
  JSCValue* reject;
  ~Pending() {
    g_object_unref(resolve);
    g_object_unref(reject);
  }
};

void call_with_text(JSCValue* fn, const char* text) {
  if (!fn || !jsc_value_is_function(fn)) return;
  JSCValue* r = jsc_value_function_call(fn, G_TYPE_STRING, text, G_TYPE_NONE);
  if (r) g_object_unref(r);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    call_with_text(pending->reject, error ? error->message : "no reply");
    if (error) g_error_free(error);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kReplyType))) {
    gboolean ok = FALSE;
    const char* text = nullptr;
    g_variant_get(params, "(b&s)", &ok, &text);
    call_with_text(ok ? pending->resolve : pending->reject, text);
  } else {
    call_with_text(pending->reject, "malformed reply");
  }
  g_object_unref(reply);
}

void send_to_view(Binding& b, WebKitUserMessage* message, JSCValue* resolve, JSCValue* reject) {
  if (!b.page) {
    g_object_ref_sink(message);
    g_object_unref(message);
    call_with_text(reject, "page closed");
    return;
  }
  auto* pending = new Pending{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(b.page, message, nullptr, on_reply, pending);
}

bool is_local(std::string_view uri) { return uri.starts_with("app://localhost/"); }

// Whom the call speaks for: the frame's URL, read from WebKit when the call is
// made. A document with an opaque origin speaks for no site, and a local page
// has local powers only inside a local top page: both get an empty address,
// which no grant matches.
std::string frame_uri(Binding& b) {
  if (b.opaque) return {};
  const char* uri = webkit_frame_get_uri(b.frame);
  std::string out = uri ? uri : "";
  if (!webkit_frame_is_main_frame(b.frame) && is_local(out)) {
    auto* top = b.page ? static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(b.page), kMainFrameKey)) : nullptr;
    const char* top_uri = top ? webkit_frame_get_uri(top) : nullptr;
    if (!top_uri || !is_local(top_uri)) return {};
  }
  return out;
}

void js_invoke(const char* command, const char* args, JSCValue* resolve, JSCValue* reject, gpointer data) {
  Binding& b = **static_cast<BindingRef*>(data);
  WebKitUserMessage* message = webkit_user_message_new(
      protocol::kInvoke, g_variant_new(protocol::kInvokeType, command ? command : "", args ? args : "{}",
                                       frame_uri(b).c_str(), webkit_frame_is_main_frame(b.frame)));
  send_to_view(b, message, resolve, reject);
}

void js_drag(const char* kind, JSCValue* resolve, JSCValue* reject, gpointer data) {
  Binding& b = **static_cast<BindingRef*>(data);
  WebKitUserMessage* message = webkit_user_message_new(
      protocol::kDrag,
      g_variant_new(protocol::kDragType, kind ? kind : "", frame_uri(b).c_str(), webkit_frame_is_main_frame(b.frame)));
  send_to_view(b, message, resolve, reject);
}

void free_binding_ref(gpointer p) { delete static_cast<BindingRef*>(p); }

// Takes the native functions and defines the bridge; the natives stay private
// to this closure, and the globals it uses are captured before any page script runs.
constexpr const char* kInstaller = R"JS((function (send, drag) {
  'use strict';
  var P = Promise, S = String, def = Object.defineProperty, freeze = Object.freeze;
  var bridge = freeze({
    invoke: function (cmd, argsJson) {
      var c = S(cmd), a = argsJson === undefined ? '{}' : S(argsJson);
      return new P(function (resolve, reject) { send(c, a, resolve, reject); });
    },
    drag: function (kind) {
      var k = S(kind);
      return new P(function (resolve, reject) { drag(k, resolve, reject); });
    }
  });
  def(window, '__zelvaneBridge', { value: bridge, writable: false, configurable: false, enumerable: false });
}))JS";

// WebKit asks the view about a navigation without saying which frame it is
// for. One case is known here for certain: the user clicked a link of the top
// document that the top document itself follows, so the navigation WebKit
// then asks about for that address replaces the main document. Anything else
// (a link aimed at a frame, a script moving a frame, an act inside a frame
// that may run no script) stays unknown, and the view lets WebKit route it.
// Runs in a script world of its own, so that the page can neither see nor
// reshape what it uses; listening first, in the capture phase on the window,
// it sees every trusted click before the page can stop it. The window's own
// address field is not the page's to speak for: it reaches the view from
// the program's script world directly.
WebKitScriptWorld* g_acts_world = nullptr;  // NOLINT: made once at initialisation

constexpr const char* kTopLinkWatch = R"JS((function (send) {
  'use strict';
  function own(t) {
    t = String(t).toLowerCase();
    return t === '' || t === '_self' || t === '_top' || t === '_parent';
  }
  function followedByTop(a) {
    var t = a.getAttribute('target');
    if (t === null) {
      var base = document.querySelector('base[target]');
      t = base ? base.getAttribute('target') : '';
    }
    return own(t) && typeof a.href === 'string';
  }
  function name(a) { send(followedByTop(a) ? a.href : ''); }
  var watching = null;
  addEventListener('click', function (e) {
    if (watching) { watching.disconnect(); watching = null; }
    var a = e.target instanceof Element ? e.target.closest('a[href], area[href]') : null;
    if (!a) return;
    // A script's click on a link, also inside the user's own click, is no
    // user's: the link the user clicked is then not what gets followed.
    if (!e.isTrusted || e.button !== 0) return send('');
    name(a);
    // The page's own handlers of this click run after this one and may still
    // retarget or re-address the link; what counts is the link as it stands
    // when the click's default action follows it. Their changes are seen
    // between handlers, before that action.
    var seen = new MutationObserver(function () { name(a); });
    seen.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['target', 'href'] });
    watching = seen;
    setTimeout(function () {
      seen.disconnect();
      if (watching === seen) watching = null;
    }, 0);
  }, true);
}))JS";

void js_top_link(const char* href, gpointer data) {
  Binding& b = **static_cast<BindingRef*>(data);
  if (!b.page || !href) return;
  WebKitUserMessage* message = webkit_user_message_new(protocol::kTopLink, g_variant_new(protocol::kTopLinkType, href));
  webkit_web_page_send_message_to_view(b.page, message, nullptr, nullptr, nullptr);
}

void report_exception(JSCContext* ctx, const char* what) {
  if (JSCException* ex = jsc_context_get_exception(ctx)) {
    g_warning("%s: %s", what, jsc_exception_get_message(ex));
    jsc_context_clear_exception(ctx);
  }
}

void watch_top_links(const BindingRef& binding) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(binding->frame, g_acts_world);
  if (!ctx) return;
  JSCValue* send = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_top_link), new BindingRef(binding),
                                          free_binding_ref, G_TYPE_NONE, 1, G_TYPE_STRING);
  JSCValue* installer = jsc_context_evaluate(ctx, kTopLinkWatch, -1);
  report_exception(ctx, "link watch installer");
  if (installer && jsc_value_is_function(installer)) {
    JSCValue* r = jsc_value_function_call(installer, JSC_TYPE_VALUE, send, G_TYPE_NONE);
    report_exception(ctx, "link watch install");
    if (r) g_object_unref(r);
  }
  if (installer) g_object_unref(installer);
  g_object_unref(send);
  g_object_unref(ctx);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  zelvane::webshell::guard_frame_stores(page, frame, world, g_private);
  if (webkit_frame_is_main_frame(frame)) {
    g_object_set_data_full(G_OBJECT(page), kMainFrameKey, g_object_ref(frame), g_object_unref);
  }
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!ctx) return;
  auto binding = std::make_shared<Binding>(page, frame);
  if (JSCValue* origin = jsc_context_evaluate(ctx, "self.origin", -1)) {
    if (jsc_value_is_string(origin)) {
      char* text = jsc_value_to_string(origin);
      binding->opaque = text == nullptr || std::string_view(text) == "null";
      g_free(text);
    }
    g_object_unref(origin);
  }
  report_exception(ctx, "page bridge origin");
  JSCValue* send = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_invoke), new BindingRef(binding),
                                          free_binding_ref, G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_STRING,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* drag = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_drag), new BindingRef(binding),
                                          free_binding_ref, G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE,
                                          JSC_TYPE_VALUE);
  JSCValue* installer = jsc_context_evaluate(ctx, kInstaller, -1);
  report_exception(ctx, "page bridge installer");
  if (installer && jsc_value_is_function(installer)) {
    JSCValue* r = jsc_value_function_call(installer, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE, drag, G_TYPE_NONE);
    report_exception(ctx, "page bridge install");
    if (r) g_object_unref(r);
  }
  if (installer) g_object_unref(installer);
  g_object_unref(send);
  g_object_unref(drag);

  if (!g_page_api.empty()) {
    JSCValue* r = jsc_context_evaluate_with_source_uri(ctx, g_page_api.c_str(), static_cast<gssize>(g_page_api.size()),
                                                       "zelvane://page-api.js", 1);
    report_exception(ctx, "page API script");
    if (r) g_object_unref(r);
  }
  g_object_unref(ctx);
}

// A view kept apart from the program's pages gets no bridge: only the top
// document's links are watched.
void on_isolated_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  zelvane::webshell::guard_frame_stores(page, frame, world, g_private);
  if (webkit_frame_is_main_frame(frame)) watch_top_links(std::make_shared<Binding>(page, frame));
}

// scheme://host:port of a URI, or the whole text when it has no host.
std::string origin_of(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return uri;
  std::string out;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    gchar* s = g_ascii_strdown(scheme, -1);
    gchar* h = g_ascii_strdown(host, -1);
    out = std::string(s) + "://" + h + ":" + std::to_string(g_uri_get_port(parsed));
    g_free(s);
    g_free(h);
  } else {
    out = uri;
  }
  g_uri_unref(parsed);
  return out;
}

// Addresses the view refused but let go ahead (kHold), oldest first, each
// with whether a sub-frame's request for it is turned away too. An entry is
// used up by the next request for its address; the cap bounds the ones whose
// load never came.
constexpr const char* kHeldKey = "zelvane-held";
constexpr std::size_t kHeldCap = 32;

struct Held {
  std::string uri;
  bool any_frame = false;
};

std::deque<Held>& held_of(WebKitWebPage* page) {
  auto* held = static_cast<std::deque<Held>*>(g_object_get_data(G_OBJECT(page), kHeldKey));
  if (!held) {
    held = new std::deque<Held>();
    g_object_set_data_full(G_OBJECT(page), kHeldKey, held, [](gpointer p) { delete static_cast<std::deque<Held>*>(p); });
  }
  return *held;
}

// Runs before a request leaves this process. The page's address is already
// the one its main frame is loading, so a held address equal to it is the
// main frame's own document: sent to the refusal address instead, it never
// reaches its host. A sub-frame's document goes ahead unless its entry says
// otherwise; then it too goes to the refusal address, which fails as
// cancelled and leaves the frame's document in place. At a server redirect
// this runs before the page takes the new address, so the main frame's is
// the one the page still names, the address redirected from. That request
// is cancelled outright: WebKit will not follow a redirect from the network
// to the app scheme and would leave a blank page in place of the current one.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirect, gpointer) {
  auto& held = held_of(page);
  const char* uri = webkit_uri_request_get_uri(request);
  if (held.empty() || !uri) return FALSE;
  auto it = std::find_if(held.begin(), held.end(), [uri](const Held& h) { return h.uri == uri; });
  if (it == held.end()) return FALSE;
  const bool any_frame = it->any_frame;
  held.erase(it);
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* loading = redirect ? webkit_uri_response_get_uri(redirect) : uri;
  if (!page_uri || g_strcmp0(page_uri, loading) != 0) {
    if (!any_frame) return FALSE;
    if (redirect) return TRUE;
    webkit_uri_request_set_uri(request, protocol::kRefusedUri);
    return FALSE;
  }
  WebKitUserMessage* message = webkit_user_message_new(protocol::kRefused, g_variant_new(protocol::kRefusedType, uri));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  if (redirect) return TRUE;
  webkit_uri_request_set_uri(request, protocol::kRefusedUri);
  return FALSE;
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), protocol::kHold) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kHoldType))) {
      const char* uri = nullptr;
      gboolean any_frame = FALSE;
      g_variant_get(params, "(&sb)", &uri, &any_frame);
      auto& held = held_of(page);
      if (held.size() >= kHeldCap) held.pop_front();
      held.push_back(Held{uri, any_frame != FALSE});
    }
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), protocol::kEvent) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kEventType))) return TRUE;
  const char* name = nullptr;
  const char* payload = nullptr;
  const char* meant_for = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &payload, &meant_for);
  auto* frame = static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  const char* uri = frame ? webkit_frame_get_uri(frame) : nullptr;
  // The view checked the page it saw; a page that has since moved elsewhere gets nothing.
  if (!uri || origin_of(uri) != origin_of(meant_for)) return TRUE;
  JSCContext* ctx = webkit_frame_get_js_context(frame);
  if (!ctx) return TRUE;
  JSCValue* fn = jsc_context_get_value(ctx, "__zelvaneBridgeEvent");
  if (fn && jsc_value_is_function(fn)) {
    JSCValue* r = jsc_value_function_call(fn, G_TYPE_STRING, name, G_TYPE_STRING, payload, G_TYPE_NONE);
    report_exception(ctx, "event handler");
    if (r) g_object_unref(r);
  }
  if (fn) g_object_unref(fn);
  g_object_unref(ctx);
  return TRUE;
}

// The page's address moves to the document its main frame starts to load
// (a link, a script, a form, a redirect) before the view hears of the load.
// A "notify::" handler: the second argument, the property's description, is not needed.
void on_page_uri(GObject* object, gpointer, gpointer) {
  auto* page = WEBKIT_WEB_PAGE(object);
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri) return;
  WebKitUserMessage* message = webkit_user_message_new(protocol::kLoading, g_variant_new(protocol::kLoadingType, uri));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "notify::uri", G_CALLBACK(on_page_uri), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

// Held addresses only: a view kept apart is told of no events and follows no
// page address.
void on_isolated_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  bool isolated = false;
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_VARDICT)) {
    const char* script = nullptr;
    if (g_variant_lookup(const_cast<GVariant*>(data), protocol::kInitPageApi, "&s", &script) && script) {
      g_page_api = script;
    }
    gboolean flag = FALSE;
    isolated = g_variant_lookup(const_cast<GVariant*>(data), protocol::kInitIsolated, "b", &flag) && flag;
    flag = FALSE;
    g_private = g_variant_lookup(const_cast<GVariant*>(data), zelvane::webshell::store_protocol::kInitPrivate, "b",
                                 &flag) &&
                flag;
  }
  g_acts_world = webkit_script_world_new_with_name("zelvane-acts");
  if (isolated) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_isolated_window_cleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_isolated_page_created), nullptr);
    return;
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
