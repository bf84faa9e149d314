/*
 * Puts a script guard into a frame's JavaScript world that limits what the frame can store and how
 * many bytes of Blobs and similar data it can make WebKit hold. Control starts in
 * guard_frame_stores, which decides whether the frame shares the top document's origin, then calls
 * the guard script with three native callbacks. The script wraps constructors and methods, and
 * calls back to charge, release or report bytes. The callbacks meet in a ledger kept on the page
 * object, split by side, while a per-document share remembers what that document still has to give
 * back. The top document has to be guarded first, since its stored origin is what later frames are
 * compared with.
 */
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
// Key of the ledger in the page's GObject data. It has to differ from the origin key above,
// because both entries sit on the same object and setting a key replaces and frees what was there.
constexpr const char* kLedgerKey = "zelvane-store-ledger";

// What one page holds in Blobs, its top origin's frames apart from all other
// frames (so that no frame of another origin can spend the page's own share),
// and what a private page wrote and has not reported yet.
struct PageLedger {
  // Each entry is the sum of the held counts of the living documents on that side: charging,
  // releasing and destroying a share change both numbers by the same amount. The index has to
  // agree with DocumentShare::side.
  std::uint64_t blob_bytes[2] = {0, 0};  // [0]: the top origin's frames, [1]: the others
  // Shared by both sides, since reports are made per page. It is back below the reporting step
  // whenever js_spent returns with a living page, because reaching the step sends the total and
  // zeroes it.
  std::uint64_t unreported = 0;
};

// Creates the ledger on first use, so no caller needs to set one up. The page has to be alive and
// non-null. The returned reference belongs to the page and must not outlive it, which is why the
// callbacks look the ledger up again on each call and test the weak page pointer first.
PageLedger& ledger_of(WebKitWebPage* page) {
  auto* ledger = static_cast<PageLedger*>(g_object_get_data(G_OBJECT(page), kLedgerKey));
  // Object data that was never set reads as null, so this branch runs once per page. Later calls
  // find the same ledger and its counts carry over from one document of the page to the next.
  if (!ledger) {
    ledger = new PageLedger();
    // The destroy function ties the ledger's life to the page. Nothing else may delete it, and a
    // document that outlives the page must not touch it.
    g_object_set_data_full(G_OBJECT(page), kLedgerKey, ledger, [](gpointer p) { delete static_cast<PageLedger*>(p); });
  }
  return *ledger;
}

// One document's share of its page's ledger. The document's script functions
// hold it; when its window is collected, so is what it held: WebKit revokes a
// document's Blob URLs as it goes and frees its Blobs with its objects.
struct DocumentShare {
  // GObject sets this to null when the page goes away, through the address registered in the
  // constructor. A script function can be collected after its page, so each use has to test it
  // first.
  WebKitWebPage* page = nullptr;  // weak
  int side = 1;                   // index into PageLedger::blob_bytes
  // Bytes this document has charged and not given back. The script never releases some charges by
  // itself, such as those for messages successfully posted through a port, so this count is what
  // lets the destructor return them.
  std::uint64_t held = 0;
  // The page must be a living object. The member is set before its address is registered, and that
  // address must stay fixed from then on, so the share is made once on the heap and reached only
  // through ShareRef.
  DocumentShare(WebKitWebPage* p, int s) : page(p), side(s) {
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
  }
  // Runs when the last ShareRef is gone, that is after guard_frame_stores has returned and the
  // three script functions have been finalized. It returns in one step whatever the script did not
  // release, for instance Blobs whose finalizers never ran because the whole window was collected.
  ~DocumentShare() {
    // With the page gone its ledger goes too, so there is nothing to give back, and GObject has
    // already dropped the weak pointer registration.
    if (!page) return;
    auto& bytes = ledger_of(page).blob_bytes[side];
    // The counts are unsigned, so the minimum keeps the subtraction from wrapping to a huge number
    // that would block later charges. With 500 on this side and 120 held here, 380 remain for the
    // side's other documents.
    bytes -= std::min(bytes, held);
    // The registration names the address of a member of this object. Left in place, GObject would
    // write null into freed memory when the page goes away later.
    g_object_remove_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
  }
  // A copy would hold a page pointer that was never registered, so it would not be cleared, and
  // would return the same bytes a second time. Deleting the copy operations also keeps the
  // compiler from supplying move operations.
  DocumentShare(const DocumentShare&) = delete;
  DocumentShare& operator=(const DocumentShare&) = delete;
};

using ShareRef = std::shared_ptr<DocumentShare>;

// Turns a JavaScript number into a byte count for the three callbacks. Fractions are cut off, so
// 1.7 becomes 1 and 0.9 becomes 0.
std::uint64_t bytes_of(double n) {
  // Written as a negated comparison so that NaN, for which each comparison is false, ends here
  // together with zero and negative numbers. A negative charge can therefore never lower a count.
  if (!(n > 0)) return 0;
  // Converting a double that does not fit the integer type is undefined in C++, so very large
  // values and infinity are capped before the cast. The cap of 2 to the 53rd is just above the
  // tested 9.0e15, so the result never drops as n grows past it.
  if (n >= 9.0e15) return std::uint64_t{1} << 53;
  return static_cast<std::uint64_t>(n);
}

// The script calls this before it lets a document keep something, and acts on the answer: on false
// most wrappers throw a QuotaExceededError, while a WebSocket send closes the socket. A charge is
// taken whole or not at all, so after a refusal there is nothing to release.
gboolean js_charge(double n, gpointer data) {
  // The data pointer is a heap-allocated ShareRef, so the first dereference gives the shared
  // pointer and the second the share itself. The function owns that ShareRef, which keeps the
  // share alive for the length of the call.
  auto& share = **static_cast<ShareRef*>(data);
  // Without a page there is no ledger to count in, so the charge is refused and the script treats
  // it like a spent quota.
  if (!share.page) return FALSE;
  auto& held = ledger_of(share.page).blob_bytes[share.side];
  const auto bytes = bytes_of(n);
  // The bound applies to the side's total over the documents of the page, not to this document
  // alone. Several frames of other origins therefore draw on one common allowance, and using it up
  // leaves the top origin's allowance untouched.
  const auto bound = share.side == 0 ? sp::kOwnOriginBlobBytes : sp::kOtherOriginsBytes;
  // The first test makes the subtraction in the second one sound, and comparing this way avoids a
  // sum that could overflow. With a bound of 100 and 70 held, a charge of 30 passes, since 70 is
  // not above 70, and fills the side exactly. A further charge of 1 then fails, because 100 is
  // above 99.
  if (bytes > bound || held > bound - bytes) return FALSE;
  // Both counts move together. If only the page's count grew, js_release and the destructor would
  // have nothing to return and the bytes would stay counted for the life of the page.
  held += bytes;
  share.held += bytes;
  return TRUE;
}

// Called when something charged is finished with: a request ended, a socket closed, a worker was
// collected, or a Blob is gone. For a Blob the script waits for two things. If it is collected
// while one of its URLs is left, nothing is released yet, and revoking that last URL then gives
// the bytes back. A URL that is never revoked is settled by the share's destructor.
void js_release(double n, gpointer data) {
  auto& share = **static_cast<ShareRef*>(data);
  // A document can give back no more than it still holds, so it cannot free room charged by
  // another frame on the same side. With 10 held, a release of 25 returns 10, and a repeated
  // release then returns 0.
  const auto bytes = std::min(bytes_of(n), share.held);
  // Lowered before the page is tested, so the share's own count stays right even without a ledger.
  // The destructor later returns only the remainder, so no byte is given back twice.
  share.held -= bytes;
  if (!share.page) return;
  auto& held = ledger_of(share.page).blob_bytes[share.side];
  held -= std::min(held, bytes);
}

// Called by the guard only when it was installed for a private context, with an estimate of what a
// store is about to write. IndexedDB values are weighed on their clone: an object with key a and
// value xyz counts 8 for the object, 2 for the key, and 8 plus 6 for the string, 24 in all. A
// Cache entry counts its body length plus 64. The estimate is reported, not checked, so this call
// never refuses a write.
void js_spent(double n, gpointer data) {
  auto& share = **static_cast<ShareRef*>(data);
  if (!share.page) return;
  auto& ledger = ledger_of(share.page);
  ledger.unreported += bytes_of(n);
  // Small writes are gathered so that not each one sends a message. With a step of 100, a write of
  // 60 only adds up, and a following one of 50 sends 110. An amount below the step waits for a
  // later write by some frame of the same page.
  if (ledger.unreported < sp::kSpentStep) return;
  // g_variant_new is variadic and reads its argument by the format string, so the value is given
  // as an explicit guint64 and has to keep matching kSpentType. The message starts with a floating
  // reference that the send call takes over, so it is not unreferenced here.
  WebKitUserMessage* message = webkit_user_message_new(sp::kSpent, g_variant_new(sp::kSpentType, guint64{ledger.unreported}));
  // The total has been copied into the message by now. Clearing it makes each report an increment,
  // so whoever receives the reports has to add them up.
  ledger.unreported = 0;
  // No callback is given, so no reply is waited for and a failed delivery goes unnoticed here.
  webkit_web_page_send_message_to_view(share.page, message, nullptr, nullptr, nullptr);
}

// Destroy function of each native callback. It deletes one heap-allocated ShareRef, and the share
// itself goes only with the last of them, in whatever order the garbage collector finalizes the
// functions.
void free_share_ref(gpointer p) { delete static_cast<ShareRef*>(p); }

// Runs in the frame's own world before any of its scripts, so everything it
// uses is taken as the engine made it; what it replaces it makes
// non-configurable, so the page can neither undo it nor reach what was there.
//
// refuse: the frame's origin is not its top document's. Its stores, which
// WebKit keeps in the network process's memory for such a frame, are
// refused; everything it makes the network process hold is charged to its
// page's share of other origins: Blobs however they reach it, what its open
// WebSockets were sent, upload bodies in flight, and a budget for each worker.
// Its workers run this same guard first (`source`, below), holding their
// Blobs, sockets and uploads to that budget (`workerBytes`) on their own.
// base: set only inside such a worker, the address of its real script.
constexpr const char* kGuard = R"JS((function (refuse, priv, charge, release, spent, source, workerBytes, base) {
  'use strict';
  var W = self, O = Object, def = O.defineProperty, gopd = O.getOwnPropertyDescriptor, getProto = O.getPrototypeOf;
  var setProto = O.setPrototypeOf, keysOf = O.keys, apply = Reflect.apply, construct = Reflect.construct;
  var Exc = W.DOMException, then = Promise.prototype.then, PromiseCtor = Promise, isArray = Array.isArray;
  var S = String, J = JSON.stringify, NURL = W.URL, inWorker = typeof base === 'string';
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
  function wrapMethod(proto, name, wrap) {
    var orig = proto && proto[name];
    if (typeof orig !== 'function') return;
    lock(proto, name, { value: wrap(orig), enumerable: true });
  }
  // A constructor replaced by one that hands what it made to `after`.
  function wrapConstructor(name, before, after) {
    var Native = W[name];
    if (typeof Native !== 'function') return null;
    var shim = function () {
      if (!new.target) throw new TypeError("Constructor requires 'new'");
      var args = before ? before(arguments) : arguments;
      return after(construct(Native, args, new.target === shim ? Native : new.target), args);
    };
    def(shim, 'name', { value: Native.name });
    def(shim, 'length', { value: Native.length });
    def(shim, 'prototype', { value: Native.prototype, writable: false });
    // Its statics (Response.json, WebSocket.OPEN) stay reachable through it.
    setProto(shim, Native);
    lock(Native.prototype, 'constructor', { value: shim, enumerable: false });
    lock(W, name, { value: shim, enumerable: false });
    return shim;
  }
  var abLength = getter(ArrayBuffer.prototype, 'byteLength');
  var viewLength = getter(getProto(Uint8Array.prototype), 'byteLength'), dvLength = getter(DataView.prototype, 'byteLength');
  var isView = ArrayBuffer.isView, mapEach = Map.prototype.forEach, setEach = Set.prototype.forEach;
  function len(fn, x) { try { return apply(fn, x, []); } catch (e) { return -1; } }
  var addListener = W.EventTarget && W.EventTarget.prototype.addEventListener;
  // Calls fn once, after the target's first event of this kind.
  function onceAfter(target, kind, fn) {
    var done = false;
    apply(addListener, target, [kind, function () { if (!done) { done = true; fn(); } }]);
  }

  // Inside a worker of a refused frame its script runs from a blob: address:
  // what the script names relative to its own address, and what it reads of
  // it, is taken against the real one.
  var U = W.URL, create = U && U.createObjectURL, revoke = U && U.revokeObjectURL;
  var doc = W.document, baseOf = getter(W.Node && W.Node.prototype, 'baseURI'), ownOrigin = W.origin;
  function absolute(u) { return new NURL(S(u), inWorker ? base : apply(baseOf, doc, [])).href; }
  function relativeUrl(u) { return typeof u === 'string' || (NURL && u instanceof NURL); }
  if (inWorker) {
    var imports = W.importScripts;
    if (typeof imports === 'function') {
      lock(W, 'importScripts', { value: function importScripts() {
        var list = [];
        for (var i = 0; i < arguments.length; ++i) list[i] = absolute(arguments[i]);
        return apply(imports, W, list);
      }, enumerable: true });
    }
    var realLocation = new NURL(base);
    lockEverywhere(W, 'location', { get: function () { return realLocation; }, enumerable: true });
    ['WebSocket', 'EventSource'].forEach(function (k) {
      wrapConstructor(k, function (args) {
        var list = [].slice.call(args);
        if (list.length) list[0] = absolute(list[0]);
        return list;
      }, function (made) { return made; });
    });
    if (W.XMLHttpRequest) {
      wrapMethod(W.XMLHttpRequest.prototype, 'open', function (orig) {
        return function () {
          var list = [].slice.call(arguments);
          if (list.length > 1) list[1] = absolute(list[1]);
          return apply(orig, this, list);
        };
      });
    }
  }

  if (refuse) {
    ['indexedDB', 'localStorage', 'sessionStorage', 'caches', 'openDatabase'].forEach(function (n) {
      if (n in W) lockEverywhere(W, n, { get: insecure, enumerable: true });
    });
    if ('SharedWorker' in W) lock(W, 'SharedWorker', { value: function () { insecure(); }, enumerable: false });
    if (W.navigator && 'serviceWorker' in W.navigator) {
      lockEverywhere(W.navigator, 'serviceWorker', { get: insecure, enumerable: true });
    }
  }

  var NB = W.Blob, sizeOf = getter(NB.prototype, 'size');
  function blobSize(b) { try { return apply(sizeOf, b, []); } catch (e) { return -1; } }
  // One record per Blob: charged once, given back when the Blob is collected
  // and none of its URLs is left (a Blob URL keeps the bytes after the Blob).
  // keep: the Blob a slice was cut from, whose bytes WebKit keeps for it.
  var records = new WeakMap(), recGet = WeakMap.prototype.get, recSet = WeakMap.prototype.set;
  var held = new FinalizationRegistry(function (rec) {
    rec.alive = false;
    if (rec.urls === 0) release(rec.n);
  });
  function track(b) {
    var n = blobSize(b);
    if (n <= 0 || apply(recGet, records, [b])) return b;
    if (!charge(n)) quota();
    var rec = { n: n, urls: 0, alive: true, keep: null };
    apply(recSet, records, [b, rec]);
    held.register(b, rec);
    return b;
  }
  // Every Blob within a value (a message, a clone), at most this many
  // objects deep into it: past that a value counts as holding none.
  function eachBlob(v, fn) {
    var stack = [v], visited = new Set(), has = Set.prototype.has, add = Set.prototype.add, steps = 0;
    while (stack.length) {
      var x = stack.pop();
      if (x === null || typeof x !== 'object' || apply(has, visited, [x])) continue;
      apply(add, visited, [x]);
      if (++steps > 100000) return;
      if (blobSize(x) >= 0) { fn(x); continue; }
      if (len(abLength, x) >= 0 || isView(x)) continue;
      try { apply(mapEach, x, [function (val, k) { stack[stack.length] = k; stack[stack.length] = val; }]); continue; } catch (e) {}
      try { apply(setEach, x, [function (val) { stack[stack.length] = val; }]); continue; } catch (e) {}
      var keys = keysOf(x);
      for (var i = 0; i < keys.length; ++i) stack[stack.length] = x[keys[i]];
    }
  }
  var ShimBlob = wrapConstructor('Blob', null, track);
  var ShimFile = wrapConstructor('File', null, track);
  if (ShimBlob && ShimFile) setProto(ShimFile, ShimBlob);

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
  if (create && revoke) {
    var urls = new Map(), mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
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
  var clone = W.structuredClone;
  // About the bytes a value takes once serialized.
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

  if (refuse) {
    // Blobs that reach the frame by other ways than making them: each is a
    // handle on bytes the network process keeps for as long as it lives.
    wrapMethod(NB.prototype, 'slice', function (orig) {
      return function () {
        var cut = apply(orig, this, arguments), from = apply(recGet, records, [this]);
        track(cut);
        if (from) {
          var rec = apply(recGet, records, [cut]);
          if (rec) rec.keep = this;
          else apply(recSet, records, [cut, { n: 0, urls: 0, alive: true, keep: this }]);
        }
        return cut;
      };
    });
    // What keeps a charged Blob's bytes beyond the Blob's own object (a form,
    // a body, a history entry) keeps the Blob, and so its charge, for as long.
    // A Blob never charged here (a file the user picked, on disk) stays so.
    var pins = new WeakMap(), forever = [];
    function pin(holder, v) {
      if (v === null || typeof v !== 'object') return;
      if (blobSize(v) >= 0 && !apply(recGet, records, [v])) return;
      var list = apply(recGet, pins, [holder]);
      if (!list) { list = []; apply(recSet, pins, [holder, list]); }
      list[list.length] = v;
    }
    var formEach = W.FormData && W.FormData.prototype.forEach;
    ['Response', 'Request'].forEach(function (k) {
      if (!W[k] || !formEach) return;
      wrapMethod(W[k].prototype, 'formData', function (orig) {
        return function () {
          return apply(then, apply(orig, this, arguments), [function (form) {
            apply(formEach, form, [function (v) { if (blobSize(v) >= 0) pin(form, track(v)); }]);
            return form;
          }]);
        };
      });
      wrapMethod(W[k].prototype, 'clone', function (orig) {
        return function () { var copy = apply(orig, this, arguments); pin(copy, this); return copy; };
      });
    });
    if (W.FormData) {
      ['append', 'set'].forEach(function (m) {
        wrapMethod(W.FormData.prototype, m, function (orig) {
          return function (name, value) { var r = apply(orig, this, arguments); pin(this, value); return r; };
        });
      });
    }
    if (W.Response) {
      wrapConstructor('Response', null, function (made, args) { pin(made, args[0]); return made; });
    }
    // A history entry keeps the Blobs of its state for the document's life:
    // the copy the entry took is read back, so no getter of the page's
    // decides what is counted.
    // Past the share the entry keeps no state, and the call throws.
    var stateOf = getter(W.History && W.History.prototype, 'state');
    var replaceState = W.History && W.History.prototype.replaceState;
    if (stateOf && typeof replaceState === 'function') {
      ['pushState', 'replaceState'].forEach(function (m) {
        wrapMethod(W.History.prototype, m, function (orig) {
          return function () {
            var r = apply(orig, this, arguments);
            try {
              eachBlob(apply(stateOf, this, []), function (b) { forever[forever.length] = track(b); });
            } catch (e) {
              apply(replaceState, this, [null, '']);
              throw e;
            }
            return r;
          };
        });
      });
    }
    // Blobs handed out by events and promises of the engine's.
    var recorded = getter(W.BlobEvent && W.BlobEvent.prototype, 'data');
    if (recorded) {
      lock(W.BlobEvent.prototype, 'data', { get: function () { return track(apply(recorded, this, [])); }, enumerable: true });
    }
    if (W.ClipboardItem) wrapMethod(W.ClipboardItem.prototype, 'getType', tracked);
    if (typeof clone === 'function') {
      lock(W, 'structuredClone', { value: function structuredClone(value) {
        var r = apply(clone, W, arguments);
        eachBlob(r, track);
        return r;
      }, enumerable: true });
    }
    // Messages from windows, workers, ports and broadcast channels: their
    // Blobs are read once per event.
    var dataOf = getter(W.MessageEvent && W.MessageEvent.prototype, 'data');
    if (dataOf) {
      var seen = new WeakSet(), seenHas = WeakSet.prototype.has, seenAdd = WeakSet.prototype.add;
      lock(W.MessageEvent.prototype, 'data', { get: function () {
        var d = apply(dataOf, this, []);
        if (!apply(seenHas, seen, [this])) { eachBlob(d, track); apply(seenAdd, seen, [this]); }
        return d;
      }, enumerable: true });
    }

    // Bytes the network process keeps for a send or an upload until it is
    // done: a string as UTF-8 at most three bytes a character, a Blob sent
    // over a socket as the copy made of it (an upload reads a Blob where it is).
    var paramsText = W.URLSearchParams && W.URLSearchParams.prototype.toString;
    function bytesOf(body, blobs) {
      if (body === null || body === undefined) return 0;
      if (typeof body === 'string') return body.length * 3;
      var n = blobSize(body);
      if (n >= 0) return blobs ? n : 0;
      if ((n = len(abLength, body)) >= 0) return n;
      if (isView(body)) return (n = len(viewLength, body)) >= 0 ? n : len(dvLength, body);
      if (formEach) {
        var total = 0, isForm = false;
        try {
          apply(formEach, body, [function (v) { total += typeof v === 'string' ? v.length * 3 : 0; }]);
          isForm = true;
        } catch (e) {}
        if (isForm) return total;
      }
      if (paramsText) { try { return apply(paramsText, body, []).length; } catch (e) {} }
      return 0;
    }
    // A WebSocket's sends stay charged until it closes: what the server has
    // not read yet is queued in the network process, and the page cannot
    // learn how much that is. Past the share the socket is closed, as the
    // standard closes one whose buffer is full.
    var Socket = W.WebSocket;
    if (Socket && addListener) {
      var socketSend = Socket.prototype.send, socketClose = Socket.prototype.close;
      var socketState = getter(Socket.prototype, 'readyState'), sockets = new WeakMap();
      var socketGone = new FinalizationRegistry(function (rec) { release(rec.n); rec.n = 0; });
      lock(Socket.prototype, 'send', { value: function send(data) {
        if (apply(socketState, this, []) !== 1) return apply(socketSend, this, arguments);
        var rec = apply(recGet, sockets, [this]);
        if (!rec) {
          rec = { n: 0 };
          apply(recSet, sockets, [this, rec]);
          socketGone.register(this, rec);
          onceAfter(this, 'close', function () { release(rec.n); rec.n = 0; });
        }
        var n = bytesOf(data, true);
        if (n > 0 && !charge(n)) { apply(socketClose, this, []); return; }
        rec.n += n;
        return apply(socketSend, this, [data]);
      }, enumerable: true });
    }
    // A port's messages go through the network process once either end was
    // sent elsewhere, and wait there until the other end is started, closed
    // or collected, which the sender cannot see (closing or dropping its own
    // end leaves them waiting): they stay charged while the sending document
    // lives. What is sent is the copy that was weighed, so a getter of the
    // page's cannot answer twice.
    var Port = W.MessagePort, isPort = function (x) { return Port && x instanceof Port; };
    if (Port && typeof clone === 'function') {
      var portPost = Port.prototype.postMessage;
      lock(Port.prototype, 'postMessage', { value: function postMessage(message, transfer) {
        var list = isArray(transfer) ? transfer : (transfer !== null && typeof transfer === 'object' ? transfer.transfer : undefined);
        var copy = apply(clone, W, list === undefined ? [message] : [message, { transfer: list }]);
        // What the copy took over is passed on again.
        var moved = [];
        if (list !== undefined) {
          var stack = [copy], visited = new Set(), has = Set.prototype.has, add = Set.prototype.add;
          while (stack.length) {
            var x = stack.pop();
            if (x === null || typeof x !== 'object' || apply(has, visited, [x])) continue;
            apply(add, visited, [x]);
            if (len(abLength, x) >= 0 || isPort(x)) { moved[moved.length] = x; continue; }
            if (isView(x) || blobSize(x) >= 0) continue;
            var ks = keysOf(x);
            for (var i = 0; i < ks.length; ++i) stack[stack.length] = x[ks[i]];
          }
        }
        var n = weigh(copy);
        if (!charge(n)) quota();
        try { return apply(portPost, this, [copy, moved]); } catch (e) { release(n); throw e; }
      }, enumerable: true });
    }
    // Upload bodies: charged from the call until the request is answered or fails.
    var Req = W.Request, requestBodies = new WeakMap();
    // The body read once from the page's init, and only that one passed on.
    function fixedInit(init) {
      if (init === null || typeof init !== 'object') return { init: init, n: 0 };
      var body = init.body;
      return { init: O.create(init, { body: { value: body, enumerable: true } }), n: bytesOf(body, false) };
    }
    if (Req) {
      wrapConstructor('Request', function (args) {
        var list = [].slice.call(args);
        if (inWorker && list.length && relativeUrl(list[0])) list[0] = absolute(list[0]);
        if (list.length > 1) list[1] = fixedInit(list[1]).init;
        return list;
      }, function (made, args) {
        var init = args.length > 1 ? args[1] : null, body = init !== null && typeof init === 'object' ? init.body : null;
        var n = bytesOf(body, false);
        if (n === 0 && args[0] instanceof Req) n = apply(recGet, requestBodies, [args[0]]) || 0;
        if (n > 0) apply(recSet, requestBodies, [made, n]);
        pin(made, body);
        if (args[0] instanceof Req) pin(made, args[0]);
        return made;
      });
    }
    var nativeFetch = W.fetch;
    if (typeof nativeFetch === 'function') {
      lock(W, 'fetch', { value: function fetch(input, init) {
        try {
          if (inWorker && relativeUrl(input)) input = absolute(input);
          var fixed = fixedInit(init), n = fixed.n;
          if (n === 0 && Req && input instanceof Req) n = apply(recGet, requestBodies, [input]) || 0;
          if (n > 0 && !charge(n)) quota();
        } catch (e) {
          return apply(then, PromiseCtor.resolve(), [function () { throw e; }]);
        }
        var p;
        try { p = apply(nativeFetch, W, arguments.length > 1 ? [input, fixed.init] : [input]); } catch (e) { release(n); throw e; }
        // The body, and a Blob in it, is held until the request is done.
        var sent = [input, fixed.init];
        var done = function () { sent = null; release(n); };
        apply(then, p, [done, done]);
        return p;
      }, enumerable: true });
    }
    if (W.XMLHttpRequest && addListener) {
      wrapMethod(W.XMLHttpRequest.prototype, 'send', function (orig) {
        return function send(body) {
          var n = bytesOf(body, false);
          if (n > 0 && !charge(n)) quota();
          var ended = false, sent = body;
          function end() { if (!ended) { ended = true; sent = null; release(n); } }
          // Only a send with a body is watched: a request sent again and
          // again gathers no listeners.
          if (n > 0 || (body !== null && typeof body === 'object')) onceAfter(this, 'loadend', end);
          try { return apply(orig, this, arguments.length ? [body] : []); } catch (e) { end(); throw e; }
        };
      });
    }

    // A worker runs from a blob: bootstrap that puts this guard in its
    // global scope before its own script, with a budget of its own charged
    // here until it is collected (a running worker is not). A data: address
    // has an origin of its own, which a bootstrap would not keep: refused.
    var NativeWorker = W.Worker;
    if (typeof NativeWorker === 'function' && typeof source === 'string' && create && revoke) {
      var workerGone = new FinalizationRegistry(function (rec) { apply(revoke, U, [rec.url]); release(rec.n); });
      var shimWorker = function Worker(url, options) {
        if (!new.target) throw new TypeError("Constructor requires 'new'");
        // What the engine would refuse stays refused: a script of another
        // origin would run under this frame's.
        var real = absolute(url);
        if (new NURL(real).origin !== ownOrigin) insecure();
        var opts = {};
        if (options !== null && typeof options === 'object') {
          opts.type = options.type;
          opts.name = options.name;
          opts.credentials = options.credentials;
        }
        var module = opts.type === 'module', inner = workerBytes / 4;
        if (!charge(workerBytes)) quota();
        var boot = '(function () { var most = ' + workerBytes + ', left = most; (' + source + ')(true, false, ' +
            'function (n) { if (!(n <= left)) return false; left -= n; return true; }, ' +
            'function (n) { left = Math.min(most, left + n); }, function () {}, ' +
            J(source) + ', ' + inner + ', ' + J(real) + '); })();\n' +
            (module ? 'import(' + J(real) + ');\n' : 'importScripts(' + J(real) + ');\n');
        var address, made;
        try {
          address = apply(create, U, [construct(NB, [[boot], { type: 'text/javascript' }])]);
          made = construct(NativeWorker, [address, opts], new.target === shimWorker ? NativeWorker : new.target);
        } catch (e) {
          if (address) apply(revoke, U, [address]);
          release(workerBytes);
          throw e;
        }
        workerGone.register(made, { url: address, n: workerBytes });
        return made;
      };
      def(shimWorker, 'length', { value: 1 });
      def(shimWorker, 'prototype', { value: NativeWorker.prototype, writable: false });
      lock(NativeWorker.prototype, 'constructor', { value: shimWorker, enumerable: false });
      lock(W, 'Worker', { value: shimWorker, enumerable: false });
    } else if ('Worker' in W) {
      lock(W, 'Worker', { value: function () { insecure(); }, enumerable: false });
    }
  }

  if (!priv) return;
  // What a private window stores, weighed on the copy WebKit would make of
  // it (weigh, above): the page's getters run once, and what is stored is
  // what was weighed.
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
    var CP = W.Cache.prototype, fetchIt = nativeFetch || W.fetch, all = Promise.all;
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

// Runs a script and returns its string result, or an empty string if the script throws or yields
// something that is not a string. Callers cannot tell these cases from a real empty string, so
// they have to treat empty as unknown.
std::string evaluate_string(JSCContext* ctx, const char* script) {
  std::string out;
  if (JSCValue* v = jsc_context_evaluate(ctx, script, -1)) {
    if (jsc_value_is_string(v)) {
      // The text is a new allocation, so it is copied into the result and then freed with g_free,
      // which accepts null.
      char* text = jsc_value_to_string(v);
      if (text) out = text;
      g_free(text);
    }
    g_object_unref(v);
  }
  // An exception left in the context would be found by the check at the end of guard_frame_stores
  // and logged as if the guard had failed.
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  return out;
}

}  // namespace

// Has to run for a frame before its page's scripts, since the guard takes the engine's own
// functions as it finds them. Each frame gets the Blob accounting, charged to its side of the
// ledger. A frame refused as another origin's also loses its stores and has its sockets, port
// messages, uploads and workers charged, and a private context adds the reporting of writes. The
// function keeps no state of its own: what lasts hangs on the page object or on the installed
// script functions.
void guard_frame_stores(WebKitWebPage* page, WebKitFrame* frame, WebKitScriptWorld* world, bool private_context) {
  // The caller owns the returned context reference, which is why the function ends by dropping it.
  // With no context there is nothing to install into and nothing has been allocated yet, so
  // leaving early leaks nothing.
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!ctx) return;
  // Read before the guard is installed and before page code runs, so the value is the engine's. A
  // failed read gives an empty string, which the comparison below treats as a foreign origin for a
  // subframe.
  const std::string origin = evaluate_string(ctx, "self.origin");
  const bool main = webkit_frame_is_main_frame(frame);
  if (main) {
    // Each new top document replaces the stored origin, and GObject frees the earlier string, so
    // subframes are compared with the document they now belong to. The copy is needed because the
    // local string ends with this call.
    g_object_set_data_full(G_OBJECT(page), kTopOriginKey, g_strdup(origin.c_str()), g_free);
  }
  // Borrowed from the page and valid only until the entry is replaced, so it is not kept past this
  // call. The tests that follow depend on their order: the null check has to come before the
  // string comparison, which would otherwise read a null pointer. A main frame is never refused.
  // For a page whose top origin is A, a subframe of A passes, while one of B or with an empty
  // origin is refused.
  const auto* top = static_cast<const char*>(g_object_get_data(G_OBJECT(page), kTopOriginKey));
  // A frame whose top origin is not known yet counts as another origin's.
  const bool refuse = !main && (top == nullptr || origin.empty() || origin != top);

  // One share for each guarded document, so a reload or navigation starts with nothing held while
  // the old document's bytes return as it is collected. Refused frames go to side 1, and the main
  // frame and frames of its origin to side 0, matching the bounds chosen in js_charge.
  auto share = std::make_shared<DocumentShare>(page, refuse ? 1 : 0);
  // Each of the three functions owns its own ShareRef, because the collector may finalize them at
  // different times. The declared double parameter makes JavaScriptCore convert the argument
  // before the callback sees it, so bytes_of is the one place that has to deal with odd numbers.
  JSCValue* charge = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_charge), new ShareRef(share), free_share_ref,
                                            G_TYPE_BOOLEAN, 1, G_TYPE_DOUBLE);
  JSCValue* release = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_release), new ShareRef(share), free_share_ref,
                                             G_TYPE_NONE, 1, G_TYPE_DOUBLE);
  // Created for ordinary contexts too, where the guard returns before its store wrappers are set
  // up and so never calls it. The argument list of the installer stays the same in both cases.
  JSCValue* spent = jsc_value_new_function(ctx, nullptr, G_CALLBACK(js_spent), new ShareRef(share), free_share_ref,
                                           G_TYPE_NONE, 1, G_TYPE_DOUBLE);
  // The script text is a function expression in parentheses, so evaluating it changes nothing in
  // the frame and only yields the installer. The length of -1 means the text ends at its null
  // character.
  JSCValue* installer = jsc_context_evaluate(ctx, kGuard, -1);
  // If the evaluation throws, the result is not a function, so the call is skipped and the
  // exception is reported further down.
  if (installer && jsc_value_is_function(installer)) {
    // The arguments follow the script's parameter order, and the last one, base, is left out,
    // which tells the guard that it is in a window and not in a worker. The guard gets its own
    // text because it writes it into the bootstrap of each worker of a refused frame. That worker
    // has its budget charged here in full and counts against it in script, without these native
    // callbacks. Its nested workers get a quarter: with a budget of 64, each nested one takes 16
    // out of it, and one nested deeper takes 4.
    JSCValue* r = jsc_value_function_call(installer, G_TYPE_BOOLEAN, refuse, G_TYPE_BOOLEAN, private_context,
                                          JSC_TYPE_VALUE, charge, JSC_TYPE_VALUE, release, JSC_TYPE_VALUE, spent,
                                          G_TYPE_STRING, kGuard, G_TYPE_DOUBLE,
                                          static_cast<double>(sp::kWorkerBytes), G_TYPE_NONE);
    // The installer returns nothing useful, but the call still hands over a reference to an
    // undefined value that has to be dropped.
    if (r) g_object_unref(r);
  }
  // Catches a throw from the evaluation as well as one from the installer. The exception belongs
  // to the context, so its message is logged before it is cleared and it is not unreferenced here.
  // Clearing it keeps it from being mistaken for an error of a later evaluation in this context.
  if (JSCException* ex = jsc_context_get_exception(ctx)) {
    g_warning("store guard: %s", jsc_exception_get_message(ex));
    jsc_context_clear_exception(ctx);
  }
  // These are only this function's references. The closures the guard installed keep the callbacks
  // alive for as long as the window's objects need them, and through their ShareRefs the share as
  // well. Once the collector has taken those closures, free_share_ref runs and the document's
  // bytes go back to the page.
  if (installer) g_object_unref(installer);
  g_object_unref(charge);
  g_object_unref(release);
  g_object_unref(spent);
  g_object_unref(ctx);
}

}  // namespace zelvane::webshell
