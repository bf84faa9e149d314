#pragma once
// The web-process half of the memory bounds on what frames make WebKit's
// network process hold: that process serves every page of a context, so a
// bound there could only be met by ending what all pages use. Instead each
// frame is held to its page's share before its first script runs.
//
// What a web process sends its network process that carries bytes or keeps
// them there, and how a frame whose origin is not its top document's
// ("refused" below: another port of the same host, a sibling name, and the
// about:blank and srcdoc children of such frames) is held:
//
// | message to the network process | made by | held |
// |---|---|---|
// | RegisterInternalBlobURL (bytes), ...ForSlice, ...OptionallyFileBacked, RegisterBlobURL, RegisterBlobURLHandle | Blob and File, Response/Request blob() and formData(), XHR blobs, canvases, recorders, the clipboard, Blob URLs, slices, structuredClone, messages (window, worker, port, broadcast channel) | charged per Blob object while it or a URL of it lives; what keeps a Blob's bytes beyond it keeps it charged: a slice, a form, a Response or Request body, a request in flight, a history entry (for the document's life) |
// | NetworkSocketChannel SendData/SendString | WebSocket.send: queued there until the server reads it, which a page cannot see | charged from the send until the socket closes; past the share the socket is closed (as a full buffer closes it) |
// | ScheduleResourceLoad with a body, PerformSynchronousLoad | fetch, Request, XHR upload bodies (a Blob body is read where it is; a stream body is not weighed) | charged from the call until answered or failed; past the share fetch rejects and send throws QuotaExceededError |
// | LoadPing | sendBeacon, pings | WebKit's own in-flight bound on beacons |
// | OpenDatabase/PutOrAdd, ConnectToStorageArea/SetItem, CacheStorage* | IndexedDB, local and session storage, the Cache API | refused (SecurityError): for such a frame WebKit keeps them in memory, never on disk (measured with this program's data folders) |
// | WebSWServerConnection, WebSharedWorkerServerConnection | service workers, shared workers | refused: they outlive the frame and reach the stores above |
// | (a dedicated worker's own loads, sockets and Blobs) | new Worker | runs from a blob: bootstrap that puts this guard in the worker first; its share is a budget of kWorkerBytes charged to the frame while it runs; a data: or other-origin script address is refused |
// | NetworkBroadcastChannelRegistry PostMessage | BroadcastChannel | passed on at once, not kept; its Blobs are charged where read |
// | PostMessageToRemote (MessagePort) | MessageChannel ports, once an end was sent elsewhere: queued there until the other end is started, which the sender cannot see | weighed on the copy sent and charged while the sending document lives; past the share postMessage throws QuotaExceededError |
//
// Charged means: against the page's share for frames of other origins, one
// ledger for all of them (store_protocol::kOtherOriginsBytes). Frames of
// the top origin are held only in the Blobs they make (constructors, blob(),
// canvases, XHR, Blob URLs), to kOwnOriginBlobBytes: the page's own work
// meets no other bound, and its workers run as WebKit runs them.
//
// In a private window every store is in memory: what its pages write into
// IndexedDB and the Cache API is weighed and reported to the view, which
// holds the window to its bound (web_memory.hpp).
//
// Threading: the web process's main thread (a worker's guard runs on its own
// thread, in its own global, holding only its budget).

#include <webkit2/webkit-web-extension.h>

namespace zelvane::webshell {

// Call from window-object-cleared of the page's own script world, for every
// frame, the main frame first.
void guard_frame_stores(WebKitWebPage* page, WebKitFrame* frame, WebKitScriptWorld* world, bool private_context);

}  // namespace zelvane::webshell
