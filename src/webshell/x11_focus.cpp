#include "webshell/x11_focus.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

// Last: Xlib's macros (Status, Bool, None) would rename names of the headers above.
#include <gdk/gdkx.h>

namespace zelvane::webshell {

namespace {

// The program does not link libX11 itself; GDK's X11 backend has loaded it
// wherever there is an X11 window to ask about.
struct XCalls {
  int (*get_input_focus)(Display*, ::Window*, int*) = nullptr;
  int (*query_tree)(Display*, ::Window, ::Window*, ::Window*, ::Window**, unsigned int*) = nullptr;
  int (*free)(void*) = nullptr;
};

const XCalls* x_calls() {
  static const XCalls calls = [] {
    XCalls c;
    c.get_input_focus = reinterpret_cast<decltype(c.get_input_focus)>(dlsym(RTLD_DEFAULT, "XGetInputFocus"));
    c.query_tree = reinterpret_cast<decltype(c.query_tree)>(dlsym(RTLD_DEFAULT, "XQueryTree"));
    c.free = reinterpret_cast<decltype(c.free)>(dlsym(RTLD_DEFAULT, "XFree"));
    return c;
  }();
  return calls.get_input_focus && calls.query_tree && calls.free ? &calls : nullptr;
}

}  // namespace

std::optional<bool> x11_focus_within(_GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  const XCalls* x = x_calls();
  if (!x) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window target = GDK_WINDOW_XID(gdk);

  // The focus may sit on a child (GDK keeps a focus window inside each
  // top-level); walk up from it. A window destroyed meanwhile only ends the walk.
  gdk_x11_display_error_trap_push(display);
  ::Window focus = 0;
  int revert = 0;
  x->get_input_focus(xdisplay, &focus, &revert);
  bool within = false;
  // None (0) and PointerRoot (1) name no window; the depth bound guards
  // against a tree that changes under the walk.
  for (int depth = 0; focus > PointerRoot && depth < 64; ++depth) {
    if (focus == target) {
      within = true;
      break;
    }
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (x->query_tree(xdisplay, focus, &root, &parent, &children, &count) == 0) break;
    if (children) x->free(children);
    if (focus == root) break;
    focus = parent;
  }
  if (gdk_x11_display_error_trap_pop(display) != 0) return std::nullopt;
  return within;
}

}  // namespace zelvane::webshell
