#pragma once
// What a secure-browser view's WebKit may do on its own: the settings and
// features that would reach a site before (or without) the check of a
// navigation to it are turned off here; what a page asks for itself (its
// subresources) is left as it is.
//
// Threading: main thread (WebKit's settings).

struct _WebKitSettings;

namespace zelvane::securebrowser {

// Applies the secure browser's choices to a view's settings before the view
// is built. Features this WebKit build does not list are skipped.
void hold_unasked_requests(_WebKitSettings* settings);

}  // namespace zelvane::securebrowser
