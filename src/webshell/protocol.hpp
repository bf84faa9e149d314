#pragma once
// Names and message shapes shared by the view side of the page bridge and the
// web-process extension. Both sides are built from this tree, so the shapes
// carry no version.

namespace zelvane::webshell::protocol {

// Page -> view, answered with kReply: (command, args JSON, frame URI, main frame).
inline constexpr char kInvoke[] = "zelvane.invoke";
inline constexpr char kInvokeType[] = "(sssb)";
// Page -> view, answered with kReply: (kind, frame URI, main frame).
inline constexpr char kDrag[] = "zelvane.drag";
inline constexpr char kDragType[] = "(ssb)";
// View -> page, the answer to either: (ok, JSON text or error text).
inline constexpr char kReply[] = "zelvane.reply";
inline constexpr char kReplyType[] = "(bs)";
// View -> page, no answer: (event name, payload JSON, main-frame URI it is meant for).
inline constexpr char kEvent[] = "zelvane.event";
inline constexpr char kEventType[] = "(sss)";

// View -> page, no answer: (address, in any frame). A navigation the view
// refused but let go ahead, since WebKit does not say which frame loads it:
// if the main frame does, its request must never leave; with the flag set, a
// sub-frame's request is turned away too, silently, leaving the frame as it is.
inline constexpr char kHold[] = "zelvane.hold";
inline constexpr char kHoldType[] = "(sb)";
// Page -> view, no answer: (address). The main frame was about to fetch a held
// address; its request went to kRefusedUri instead, which fails as cancelled
// and so leaves the current page in place (one a server redirected there was
// cancelled as it stood).
inline constexpr char kRefused[] = "zelvane.refused";
inline constexpr char kRefusedType[] = "(s)";
inline constexpr char kRefusedUri[] = "app://localhost/.refused";
inline constexpr char kRefusedPath[] = "/.refused";

// Page -> view, no answer: (address). The page's main-frame address has
// changed; sent as its main frame starts to load a document (and at a server
// redirect), before the view is told the load started. The view's own
// address still names the page being left at that point.
inline constexpr char kLoading[] = "zelvane.loading";
inline constexpr char kLoadingType[] = "(s)";

// Page -> view, no answer: (address). The user clicked a link of the
// top document that the top document itself follows (no target, or _self,
// _top, _parent), to this address; an empty address: the link last named
// will not be followed by the top document after all (the page retargeted
// it in its own click handler, or clicked another link by script). Sent
// while the event is being dispatched, so before WebKit asks the view about
// the navigation; the last one sent counts. Only trusted events, seen in a
// script world of the extension's own, send an address. An address typed
// into the window's own field never comes this way, only from the program's
// script world (kTypedAddressHandler).
inline constexpr char kTopLink[] = "zelvane.top-link";
inline constexpr char kTopLinkType[] = "(s)";

// The program's own script world in a page, and the script message handler
// that only scripts in it can reach: an address the user typed into the
// window's own field, posted just before the top document moves there.
inline constexpr char kActsWorld[] = "zelvane-acts";
inline constexpr char kTypedAddressHandler[] = "zelvaneAddress";

// Key of the extension's initialization data (a{sv}): the page-API script text.
inline constexpr char kInitPageApi[] = "page-api";
// Key of the extension's initialization data (boolean): a view kept apart
// from the program's pages. No page bridge, no page API, no events: only
// kTopLink is sent and kHold obeyed.
inline constexpr char kInitIsolated[] = "isolated";

// File name of the extension module inside the extensions directory.
inline constexpr char kExtensionFile[] = "zelvane-bridge.so";

}  // namespace zelvane::webshell::protocol
