#pragma once
// The web-process half of the memory bounds on what frames store: WebKit
// keeps some stores in its network process, which every page of a context
// shares, so a bound there could only be met by ending what all pages use.
// Instead each frame is held to its own share before its first script runs:
//
// - A frame whose origin is not its top document's (another port of the same
//   host, an about:blank or srcdoc child of such a frame, which inherits its
//   origin) is refused IndexedDB, local and session storage, the Cache API,
//   service workers and workers, as browsers refuse blocked third-party
//   storage: every access throws SecurityError. WebKit keeps those stores in
//   memory, and a worker would reach IndexedDB and caches where no script of
//   ours runs; refusing the worker itself is the standard form (a worker
//   created by a refused document throws SecurityError, as a sandboxed
//   document's does) and leaves nothing to reach.
// - Blobs: WebKit keeps every Blob's bytes in the network process, whoever
//   made it. A page's frames of its top origin hold at most 2 GiB at
//   once, and its frames of other origins together 256 MiB (Blobs made by
//   script, read from responses, canvases and XHR, and Blob URLs until
//   revoked); past it making one throws QuotaExceededError, in the frames of
//   that share only.
// - In a private window every store is in memory: what its pages write into
//   IndexedDB and the Cache API is weighed and reported to the view, which
//   holds the window to its bound (web_memory.hpp).
//
// Threading: the web process's main thread.

#include <webkit2/webkit-web-extension.h>

namespace zelvane::webshell {

// Call from window-object-cleared of the page's own script world, for every
// frame, the main frame first.
void guard_frame_stores(WebKitWebPage* page, WebKitFrame* frame, WebKitScriptWorld* world, bool private_context);

}  // namespace zelvane::webshell
