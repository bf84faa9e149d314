#include "webshell/web_extension/store_guard.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "webshell/web_extension/store_protocol.hpp"

namespace zelvane::webshell {
namespace {

namespace sp = store_protocol;

// The top document's origin, read as its window object is made, before the
// page could reshape self.origin.
constexpr const char* kTopOriginKey = "zelvane-top-origin";
constexpr const char* kLedgerKey = "zelvane-store-ledger";

// What one page holds in Blobs, its top origin's frames apart from all other
// frames (so that no frame of another origin can spend the page's own share),
// and what a private page wrote and has not reported yet.
struct PageLedger {
  std::uint64_t blob_bytes[2] = {0, 0};  // [0]: the top origin's frames, [1]: the others
  std::uint64_t unreported = 0;
};

PageLedger& ledger_of(WebKitWebPage* page) {
  auto* ledger = static_cast<PageLedger*>(g_object_get_data(G_OBJECT(page), kLedgerKey));
  if (!ledger) {
    ledger = new PageLedger();
    g_object_set_data_full(G_OBJECT(page), kLedgerKey, ledger, [](gpointer p) { delete static_cast<PageLedger*>(p); });
  }
  return *ledger;
}

// One document's share of its page's ledger. The document's script functions
// hold it; when its window is collected, so is what it held: WebKit revokes a
// document's Blob URLs as it goes and frees its Blobs with its objects.
struct DocumentShare {
  WebKitWebPage* page = nullptr;  // weak
  int side = 1;                   // index into PageLedger::blob_bytes
  std::uint64_t held = 0;
  DocumentShare(WebKitWebPage* p, int s) : page(p), side(s) {
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
  }
  ~DocumentShare() {
    if (!page) return;
    auto& bytes = ledger_of(page).blob_bytes[side];
    bytes -= std::min(bytes, held);
    g_object_remove_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
  }
  DocumentShare(const DocumentShare&) = delete;
  DocumentShare& operator=(const DocumentShare&) = delete;
};

using ShareRef = std::shared_ptr<DocumentShare>;

std::uint64_t bytes_of(double n) {
  if (!(n > 0)) return 0;
  if (n >= 9.0e15) return std::uint64_t{1} << 53;
  return static_cast<std::uint64_t>(n);
}

gboolean js_charge(double n, gpointer data) {
  auto& share = **static_cast<ShareRef*>(data);
  if (!share.page) return FALSE;
  auto& held = ledger_of(share.page).blob_bytes[share.side];
  const auto bytes = bytes_of(n);
  const auto bound = share.side == 0 ? sp::kOwnOriginBlobBytes : sp::kOtherOriginsBlobBytes;
  if (bytes > bound || held > bound - bytes) return FALSE;
  held += bytes;
  share.held += bytes;
  return TRUE;
}

void js_release(double n, gpointer data) {
  auto& share = **static_cast<ShareRef*>(data);
  const auto bytes = std::min(bytes_of(n), share.held);
  share.held -= bytes;
  if (!share.page) return;
  auto& held = ledger_of(share.page).blob_bytes[share.side];
  held -= std::min(held, bytes);
}

void js_spent(double n, gpointer data) {
  auto& share = **static_cast<ShareRef*>(data);
  if (!share.page) return;
  auto& ledger = ledger_of(share.page);
  ledger.unreported += bytes_of(n);
  if (ledger.unreported < sp::kSpentStep) return;
  WebKitUserMessage* message = webkit_user_message_new(sp::kSpent, g_variant_new(sp::kSpentType, guint64{ledger.unreported}));
  ledger.unreported = 0;
  webkit_web_page_send_message_to_view(share.page, message, nullptr, nullptr, nullptr);
}

void free_share_ref(gpointer p) { delete static_cast<ShareRef*>(p); }

// Runs in the frame's own world before any of its scripts, so everything it
// uses is taken as the engine made it; what it replaces it makes
// non-configurable, so the page can neither undo it nor reach what was there.
constexpr const char* kGuard = R"JS((function (refuse, priv, charge, release, spent) {
  'use strict';
  var W = self, O = Object, def = O.defineProperty, gopd = O.getOwnPropertyDescriptor, getProto = O.getPrototypeOf;
  var setProto = O.setPrototypeOf, keysOf = O.keys, apply = Reflect.apply, construct = Reflect.construct;
  var Exc = W.DOMException, then = Promise.prototype.then, isArray = Array.isArray;
  function insecure() { throw new Exc('The operation is insecure.', 'SecurityError'); }
  function quota() { throw new Exc('The quota has been exceeded.', 'QuotaExceededError'); }
  function lock(obj, name, desc) {
    desc.configurable = false;
    if ('value' in desc) desc.writable = false;
    try { def(obj, name, desc); } catch (e) {}
  }
  // On the window and on every prototype that has it, so no getter of the
  // engine's stays within reach.
  function lockEverywhere(obj, name, desc) {
    for (var o = obj; o; o = getProto(o)) {
      if (o === obj || gopd(o, name)) lock(o, name, O.assign({}, desc));
    }
  }
  function getter(proto, name) { var d = proto && gopd(proto, name); return d && d.get; }

  if (refuse) {
    ['indexedDB', 'localStorage', 'sessionStorage', 'caches', 'openDatabase'].forEach(function (n) {
      if (n in W) lockEverywhere(W, n, { get: insecure, enumerable: true });
    });
    ['Worker', 'SharedWorker'].forEach(function (n) {
      if (n in W) lock(W, n, { value: function () { insecure(); }, enumerable: false });
    });
    if (W.Navigator && 'serviceWorker' in W.Navigator.prototype) {
      lockEverywhere(W.navigator, 'serviceWorker', { get: insecure, enumerable: true });
    }
  }

  var NB = W.Blob, sizeOf = getter(NB.prototype, 'size');
  function blobSize(b) { try { return apply(sizeOf, b, []); } catch (e) { return -1; } }
  // One record per Blob: charged once, given back when the Blob is collected
  // and none of its URLs is left (a Blob URL keeps the bytes after the Blob).
  var records = new WeakMap(), recGet = WeakMap.prototype.get, recSet = WeakMap.prototype.set;
  var held = new FinalizationRegistry(function (rec) {
    rec.alive = false;
    if (rec.urls === 0) release(rec.n);
  });
  function track(b) {
    var n = blobSize(b);
    if (n <= 0 || apply(recGet, records, [b])) return b;
    if (!charge(n)) quota();
    var rec = { n: n, urls: 0, alive: true };
    apply(recSet, records, [b, rec]);
    held.register(b, rec);
    return b;
  }
  function wrapConstructor(name) {
    var Native = W[name];
    if (typeof Native !== 'function') return null;
    var shim = function () {
      if (!new.target) throw new TypeError("Constructor requires 'new'");
      return track(construct(Native, arguments, new.target === shim ? Native : new.target));
    };
    def(shim, 'name', { value: Native.name });
    def(shim, 'length', { value: Native.length });
    def(shim, 'prototype', { value: Native.prototype, writable: false });
    lock(Native.prototype, 'constructor', { value: shim, enumerable: false });
    lock(W, name, { value: shim, enumerable: false });
    return shim;
  }
  var ShimBlob = wrapConstructor('Blob');
  var ShimFile = wrapConstructor('File');
  if (ShimBlob && ShimFile) setProto(ShimFile, ShimBlob);

  function wrapMethod(proto, name, wrap) {
    var orig = proto && proto[name];
    if (typeof orig !== 'function') return;
    lock(proto, name, { value: wrap(orig), enumerable: true });
  }
  function tracked(orig) {
    return function () { return apply(then, apply(orig, this, arguments), [track]); };
  }
  ['Response', 'Request'].forEach(function (k) { if (W[k]) wrapMethod(W[k].prototype, 'blob', tracked); });
  if (W.OffscreenCanvas) wrapMethod(W.OffscreenCanvas.prototype, 'convertToBlob', tracked);
  if (W.HTMLCanvasElement) {
    wrapMethod(W.HTMLCanvasElement.prototype, 'toBlob', function (orig) {
      return function (callback) {
        var args = [].slice.call(arguments);
        if (typeof callback === 'function') {
          args[0] = function (b) {
            try { if (b) track(b); } catch (e) { b = null; }
            return apply(callback, this, [b]);
          };
        }
        return apply(orig, this, args);
      };
    });
  }
  if (W.XMLHttpRequest) {
    var xhrResponse = getter(W.XMLHttpRequest.prototype, 'response');
    if (xhrResponse) {
      lock(W.XMLHttpRequest.prototype, 'response', {
        get: function () { var r = apply(xhrResponse, this, []); return blobSize(r) >= 0 ? track(r) : r; },
        enumerable: true
      });
    }
  }
  var U = W.URL, create = U && U.createObjectURL, revoke = U && U.revokeObjectURL;
  if (create && revoke) {
    var urls = new Map(), mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
    var S = String;
    lock(U, 'createObjectURL', { value: function createObjectURL(o) {
      if (blobSize(o) > 0) track(o);
      var u = apply(create, U, [o]);
      var rec = blobSize(o) > 0 ? apply(recGet, records, [o]) : undefined;
      if (rec) { rec.urls++; apply(mapSet, urls, [u, rec]); }
      return u;
    }, enumerable: true });
    lock(U, 'revokeObjectURL', { value: function revokeObjectURL(u) {
      var r = apply(revoke, U, arguments);
      var key = S(u), rec = apply(mapGet, urls, [key]);
      if (rec) {
        apply(mapDelete, urls, [key]);
        if (--rec.urls === 0 && !rec.alive) release(rec.n);
      }
      return r;
    }, enumerable: true });
  }

  if (!priv) return;
  // What a private window stores, weighed on the copy WebKit would make of
  // it: the page's getters run once, and what is stored is what was weighed.
  var clone = W.structuredClone, abLength = getter(ArrayBuffer.prototype, 'byteLength');
  var viewLength = getter(getProto(Uint8Array.prototype), 'byteLength'), dvLength = getter(DataView.prototype, 'byteLength');
  var isView = ArrayBuffer.isView, mapEach = Map.prototype.forEach, setEach = Set.prototype.forEach;
  function len(fn, x) { try { return apply(fn, x, []); } catch (e) { return -1; } }
  function weigh(v) {
    var total = 0, stack = [v], visited = new Set(), steps = 0, has = Set.prototype.has, add = Set.prototype.add;
    function push(x) { stack[stack.length] = x; }
    while (stack.length) {
      var x = stack.pop();
      total += 8;
      if (typeof x === 'string') { total += x.length * 2; continue; }
      if (x === null || (typeof x !== 'object' && typeof x !== 'function')) continue;
      if (apply(has, visited, [x])) continue;
      apply(add, visited, [x]);
      // Past this many the rest counts as plain values: a walk of a store's
      // worth of small values stays short.
      if (++steps > 1000000) { total += stack.length * 8; break; }
      var n = blobSize(x);
      if (n >= 0) { total += n; continue; }
      if ((n = len(abLength, x)) >= 0) { total += n; continue; }
      if (isView(x)) { total += (n = len(viewLength, x)) >= 0 ? n : len(dvLength, x); continue; }
      try { apply(mapEach, x, [function (val, k) { push(k); push(val); }]); continue; } catch (e) {}
      try { apply(setEach, x, [function (val) { push(val); }]); continue; } catch (e) {}
      var keys = keysOf(x);
      for (var i = 0; i < keys.length; ++i) { total += keys[i].length * 2; push(x[keys[i]]); }
    }
    return total;
  }
  function weighed(orig) {
    return function (value) {
      var args = [].slice.call(arguments);
      args[0] = apply(clone, W, [value]);
      spent(weigh(args[0]));
      return apply(orig, this, args);
    };
  }
  if (W.IDBObjectStore) {
    wrapMethod(W.IDBObjectStore.prototype, 'put', weighed);
    wrapMethod(W.IDBObjectStore.prototype, 'add', weighed);
  }
  if (W.IDBCursor) wrapMethod(W.IDBCursor.prototype, 'update', weighed);
  if (W.Cache) {
    var CP = W.Cache.prototype, fetchIt = W.fetch, all = Promise.all, PromiseCtor = Promise;
    var arrayBuffer = W.Response.prototype.arrayBuffer, responseClone = W.Response.prototype.clone;
    wrapMethod(CP, 'put', function (orig) {
      return function (request, response) {
        var self = this, copy;
        try { copy = apply(responseClone, response, []); } catch (e) { return apply(orig, self, arguments); }
        return apply(then, apply(arrayBuffer, copy, []), [function (buf) {
          spent(len(abLength, buf) + 64);
          return apply(orig, self, [request, response]);
        }]);
      };
    });
    var wrappedPut = CP.put;
    function addOne(cache, request) {
      return apply(then, apply(fetchIt, W, [request]), [function (response) {
        if (!response.ok) throw new TypeError('Bad response status');
        return apply(wrappedPut, cache, [request, response]);
      }]);
    }
    wrapMethod(CP, 'add', function () { return function (request) { return addOne(this, request); }; });
    wrapMethod(CP, 'addAll', function () {
      return function (requests) {
        var self = this, list = [];
        for (var r of requests) list[list.length] = addOne(self, r);
        return apply(then, apply(all, PromiseCtor, [list]), [function () {}]);
      };
    });
  }
}))JS";

std::string evaluate_string(JSCContext* ctx, const char* script) {
  std::string out;
  if (JSCValue* v = jsc_context_evaluate(ctx, script, -1)) {
    if (jsc_value_is_string(v)) {
      char* text = jsc_value_to_string(v);
      if (text) out = text;
      g_free(text);
    }
    g_object_unref(v);
  }
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  return out;
}

}  // namespace

void guard_frame_stores(WebKitWebPage* page, WebKitFrame* frame, WebKitScriptWorld* world, bool private_context) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!ctx) return;
  const std::string origin = evaluate_string(ctx, "self.origin");
  const bool main = webkit_frame_is_main_frame(frame);
  if (main) {
    g_object_set_data_full(G_OBJECT(page), kTopOriginKey, g_strdup(origin.c_str()), g_free);
  }
  const auto* top = static_cast<const char*>(g_object_get_data(G_OBJECT(page), kTopOriginKey));
  // A frame whose top origin is not known yet counts as another origin's.
  const bool refuse = !main && (top == nullptr || origin.empty() || origin != top);

  auto share = std::make_shared<DocumentShare>(page, refuse ? 1 : 0);
  JSCValue* charge = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_charge), new ShareRef(share), free_share_ref,
                                            G_TYPE_BOOLEAN, 1, G_TYPE_DOUBLE);
  JSCValue* release = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_release), new ShareRef(share), free_share_ref,
                                             G_TYPE_NONE, 1, G_TYPE_DOUBLE);
  JSCValue* spent = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_spent), new ShareRef(share), free_share_ref,
                                           G_TYPE_NONE, 1, G_TYPE_DOUBLE);
  JSCValue* installer = jsc_context_evaluate(ctx, kGuard, -1);
  if (installer && jsc_value_is_function(installer)) {
    JSCValue* r = jsc_value_function_call(installer, G_TYPE_BOOLEAN, refuse, G_TYPE_BOOLEAN, private_context,
                                          JSC_TYPE_VALUE, charge, JSC_TYPE_VALUE, release, JSC_TYPE_VALUE, spent,
                                          G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  if (JSCException* ex = jsc_context_get_exception(ctx)) {
    g_warning("store guard: %s", jsc_exception_get_message(ex));
    jsc_context_clear_exception(ctx);
  }
  if (installer) g_object_unref(installer);
  g_object_unref(charge);
  g_object_unref(release);
  g_object_unref(spent);
  g_object_unref(ctx);
}

}  // namespace zelvane::webshell
