#include "webshell/outside_destroy.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstddef>

// Last: Xlib's macros (Status, Bool, None) would rename names of the headers above.
#include <gdk/gdkx.h>

namespace zelvane::webshell {

namespace {

using XErrorHandlerFn = int (*)(Display*, XErrorEvent*);

// Windows whose destruction the X server reported, newest last: errors for
// requests sent before GDK read the report may still come after it forgot
// the window. A few dozen cover every window a burst of closes can take.
class DestroyedWindows {
 public:
  void add(::Window id) {
    ids_[next_] = id;
    next_ = (next_ + 1) % ids_.size();
  }
  bool contains(::Window id) const {
    for (const ::Window w : ids_) {
      if (w != 0 && w == id) return true;
    }
    return false;
  }

 private:
  std::array<::Window, 64> ids_{};
  std::size_t next_ = 0;
};

// Main thread only: GDK reads its connection there, and Xlib calls the
// error handler from the read.
DestroyedWindows g_destroyed;
Display* g_gdk_display = nullptr;
XErrorHandlerFn g_previous = nullptr;
int g_render_errors = -1;  // the RENDER extension's first error code
// A paint under way when its window went keeps failing on what it made for
// that window (a pixmap the server refused, the picture over it): errors
// about resources of the program's own, up to this request.
unsigned long g_echo_until = 0;
constexpr unsigned long kEchoRequests = 4096;

bool names_our_window(const XErrorEvent& error) {
  if (error.error_code != BadWindow && error.error_code != BadDrawable) return false;
  if (g_destroyed.contains(error.resourceid)) return true;
  // A window GDK made that the server no longer has: destroyed, and GDK has
  // not read the report yet. A lookup only, no request.
  GdkDisplay* display = gdk_x11_lookup_xdisplay(error.display);
  return display && gdk_x11_window_lookup_for_display(display, error.resourceid) != nullptr;
}

// A resource this connection made (Xlib's resource base and mask, which its
// public Display structure carries).
bool ours(Display* display, XID id) {
  const auto* d = reinterpret_cast<_XPrivDisplay>(display);
  return (id & ~d->private4) == d->private3;
}

bool echoes_a_gone_window(Display* display, const XErrorEvent& error) {
  if (names_our_window(error)) {
    g_echo_until = std::max(g_echo_until, error.serial + kEchoRequests);
    return true;
  }
  const int code = error.error_code;
  const bool gone_kind = code == BadWindow || code == BadDrawable || code == BadPixmap || code == BadGC ||
                         (g_render_errors >= 0 && code == g_render_errors + 1);  // BadPicture
  return gone_kind && error.serial <= g_echo_until && ours(display, error.resourceid);
}

int on_x_error(Display* display, XErrorEvent* error) {
  if (display == g_gdk_display && error && echoes_a_gone_window(display, *error)) return 0;
  return g_previous ? g_previous(display, error) : 0;
}

// Seen before GDK takes the report in. A window destroyed by another
// program hides now: GTK drops what it keeps pending for a window (its style
// check) when the window hides, through the window's frame clock, and once
// GDK has taken in the destruction there is no frame clock left and GTK
// fails its own assertions. What the hide sends to the window the server no
// longer has comes back as errors the handler above drops.
GdkFilterReturn note_destroyed(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != DestroyNotify) return GDK_FILTER_CONTINUE;
  const ::Window id = event->xdestroywindow.window;
  g_destroyed.add(id);
  GdkDisplay* display = gdk_x11_lookup_xdisplay(event->xdestroywindow.display);
  GdkWindow* window = display ? gdk_x11_window_lookup_for_display(display, id) : nullptr;
  // One the program destroyed itself is destroyed already in GDK.
  if (!window || gdk_window_is_destroyed(window) || gdk_window_get_window_type(window) != GDK_WINDOW_TOPLEVEL) {
    return GDK_FILTER_CONTINUE;
  }
  gpointer owner = nullptr;
  gdk_window_get_user_data(window, &owner);
  if (owner && GTK_IS_WINDOW(owner)) gtk_widget_hide(GTK_WIDGET(owner));
  return GDK_FILTER_CONTINUE;
}

// The dialog's answer when GTK is about to destroy it for the X server.
gboolean answer_destroyed_dialog(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  if (n < 1) return TRUE;
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
  if (GTK_IS_DIALOG(widget)) gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
  return TRUE;  // stays hooked
}

}  // namespace

void treat_outside_destroy_as_close() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Signals exist once their class does; the reference is kept for the run.
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("destroy-event", GTK_TYPE_WIDGET), 0, answer_destroyed_dialog, nullptr,
                             nullptr);
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  // The program does not link libX11 itself; GDK's X11 backend has loaded it.
  auto set_handler = reinterpret_cast<XErrorHandlerFn (*)(XErrorHandlerFn)>(dlsym(RTLD_DEFAULT, "XSetErrorHandler"));
  if (!set_handler) return;
  g_gdk_display = gdk_x11_display_get_xdisplay(display);
  if (auto query = reinterpret_cast<Bool (*)(Display*, const char*, int*, int*, int*)>(
          dlsym(RTLD_DEFAULT, "XQueryExtension"))) {
    int opcode = 0;
    int events = 0;
    int errors = 0;
    if (query(g_gdk_display, "RENDER", &opcode, &events, &errors)) g_render_errors = errors;
  }
  gdk_window_add_filter(nullptr, note_destroyed, nullptr);
  g_previous = set_handler(on_x_error);
}

}  // namespace zelvane::webshell
