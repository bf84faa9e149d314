/*
 * Grabs key combinations on the X root window over a connection of its own and turns the key
 * events that come back into handler calls. open loads libX11, connects, installs the error
 * handler and puts the connection's socket on the main loop; pump then matches key events against
 * the grabs map, which register_shortcut fills and unregister_shortcut empties. X reports a
 * refused grab only as an asynchronous error, so on_x_error leaves its code in g_last_error and
 * sync_error collects it after a round trip.
 */
#include "webshell/global_shortcut.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

namespace zelvane::webshell {

namespace {

// The few Xlib entry points used here, declared from the protocol's own
// definitions (X11 is loaded at run time; no header of it is used).
struct XDisplay;
using XWindow = unsigned long;
using XKeySym = unsigned long;

// Field order and types must match Xlib's XErrorEvent, since libX11 fills this memory.
struct XErrorEventData {
  int type;
  XDisplay* display;
  unsigned long resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};

struct XKeyEventData {
  int type;
  unsigned long serial;
  int send_event;
  XDisplay* display;
  XWindow window;
  XWindow root;
  XWindow subwindow;
  unsigned long time;
  int x, y, x_root, y_root;
  unsigned int state;
  unsigned int keycode;
  int same_screen;
};

// XNextEvent writes a whole XEvent whatever its type; the pad gives the union Xlib's full size,
// without which the call would write past its end.
union XEventData {
  int type;
  XKeyEventData key;
  long pad[24];
};

constexpr int kKeyPress = 2;
constexpr int kKeyRelease = 3;
constexpr int kGrabModeAsync = 1;
constexpr unsigned kShift = 1u << 0;
constexpr unsigned kLock = 1u << 1;
constexpr unsigned kControl = 1u << 2;
constexpr unsigned kMod1 = 1u << 3;
constexpr unsigned kMod2 = 1u << 4;  // Num Lock on common keyboards
constexpr unsigned kMod4 = 1u << 6;
// The modifiers that tell shortcuts apart. With Num Lock on, Control+Shift arrives as state 4 + 1
// + 16 = 21 and is masked to 5.
constexpr unsigned kRelevant = kShift | kControl | kMod1 | kMod4;

using XErrorHandlerFn = int (*)(XDisplay*, XErrorEventData*);

struct Xlib {
  void* handle = nullptr;
  XDisplay* (*OpenDisplay)(const char*) = nullptr;
  int (*CloseDisplay)(XDisplay*) = nullptr;
  XWindow (*DefaultRootWindow)(XDisplay*) = nullptr;
  XKeySym (*StringToKeysym)(const char*) = nullptr;
  unsigned char (*KeysymToKeycode)(XDisplay*, XKeySym) = nullptr;
  int (*GrabKey)(XDisplay*, int, unsigned, XWindow, int, int, int) = nullptr;
  int (*UngrabKey)(XDisplay*, int, unsigned, XWindow) = nullptr;
  int (*Sync)(XDisplay*, int) = nullptr;
  int (*Pending)(XDisplay*) = nullptr;
  int (*NextEvent)(XDisplay*, XEventData*) = nullptr;
  int (*ConnectionNumber)(XDisplay*) = nullptr;
  XErrorHandlerFn (*SetErrorHandler)(XErrorHandlerFn) = nullptr;

  // Must return true before a pointer here is called: the chain stops at the first missing symbol
  // and leaves the later ones null.
  bool load() {
    handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    auto sym = [this](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      return fn != nullptr;
    };
    return sym(OpenDisplay, "XOpenDisplay") && sym(CloseDisplay, "XCloseDisplay") &&
           sym(DefaultRootWindow, "XDefaultRootWindow") && sym(StringToKeysym, "XStringToKeysym") &&
           sym(KeysymToKeycode, "XKeysymToKeycode") && sym(GrabKey, "XGrabKey") && sym(UngrabKey, "XUngrabKey") &&
           sym(Sync, "XSync") && sym(Pending, "XPending") && sym(NextEvent, "XNextEvent") &&
           sym(ConnectionNumber, "XConnectionNumber") && sym(SetErrorHandler, "XSetErrorHandler");
  }
};

// Xlib's error handler is process-wide and GDK installs its own: ours only
// records errors of our connection and hands every other one on.
std::mutex g_error_mu;
XDisplay* g_our_display = nullptr;
XErrorHandlerFn g_previous = nullptr;
int g_last_error = 0;

int on_x_error(XDisplay* display, XErrorEventData* event) {
  {
    std::lock_guard lock(g_error_mu);
    if (display == g_our_display) {
      g_last_error = event->error_code;
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

core::Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  std::vector<std::string> parts;
  std::size_t i = 0;
  // Running once more at i == size gives a trailing plus an empty last part: "Ctrl+" splits into
  // "Ctrl" and "", which the check below rejects, as it does empty text.
  while (i <= text.size()) {
    const auto j = std::min(text.find('+', i), text.size());
    parts.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty() || parts.back().empty()) return core::fail(fmt::format("no key in shortcut {}", text));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    const std::string m = lower(parts[k]);
    if (m == "commandorcontrol" || m == "cmdorctrl" || m == "control" || m == "ctrl") {
      acc.modifiers |= kControl;
    } else if (m == "shift") {
      acc.modifiers |= kShift;
    } else if (m == "alt" || m == "option") {
      acc.modifiers |= kMod1;
    } else if (m == "super" || m == "meta" || m == "command" || m == "cmd") {
      acc.modifiers |= kMod4;
    } else {
      return core::fail(fmt::format("unknown modifier {} in shortcut {}", parts[k], text));
    }
  }
  const std::string& key = parts.back();
  // X key symbol names are case-sensitive, so only a single character is lowered:
  // "CommandOrControl+Shift+H" gives modifiers 4 | 1 = 5 and "h", while "F5" stays as written.
  acc.keysym = key.size() == 1 ? lower(key) : key;
  return acc;
}

struct GlobalShortcuts::Impl {
  Xlib x;
  XDisplay* display = nullptr;
  XWindow root = 0;
  guint watch = 0;
  Handler handler;
  struct Grab {
    std::string text;
    int keycode = 0;
    unsigned modifiers = 0;
  };
  // Keyed by the accelerator text as registered, so looking it up again needs the same spelling;
  // std::less<> allows that with a string_view.
  std::map<std::string, Grab, std::less<>> grabs;

  // Lock states must not stop a shortcut: grab every combination of them.
  static constexpr unsigned kIgnored[] = {0, kLock, kMod2, kLock | kMod2};

  // XSync returns once the server has handled every request sent so far, so their errors have
  // reached on_x_error by then. The lock is taken only afterwards, because the handler locks the
  // same mutex during the sync.
  int sync_error() {
    x.Sync(display, 0);
    std::lock_guard lock(g_error_mu);
    const int err = g_last_error;
    g_last_error = 0;
    return err;
  }

  void ungrab(const Grab& g) {
    for (unsigned extra : kIgnored) x.UngrabKey(display, g.keycode, g.modifiers | extra, root);
    (void)sync_error();
  }

  // Drains the queue until it is empty: Xlib can read several events from the socket at once, and
  // the main loop would not wake again for those already read.
  void pump() {
    while (x.Pending(display) > 0) {
      XEventData ev{};
      x.NextEvent(display, &ev);
      if (ev.type != kKeyPress && ev.type != kKeyRelease) continue;
      const unsigned mods = ev.key.state & kRelevant;
      for (const auto& [name, g] : grabs) {
        if (static_cast<unsigned>(g.keycode) == ev.key.keycode && g.modifiers == mods) {
          if (handler) handler(g.text, ev.type == kKeyPress);
          break;
        }
      }
    }
  }

  ~Impl() {
    // The watch goes first because it holds a raw pointer to this object. The grabs are released
    // while g_our_display is still set, so that errors from it are recorded here and not handed to
    // the previous handler.
    if (watch) g_source_remove(watch);
    if (display) {
      for (const auto& [name, g] : grabs) ungrab(g);
      {
        std::lock_guard lock(g_error_mu);
        if (g_our_display == display) g_our_display = nullptr;
      }
      x.CloseDisplay(display);
    }
    // libX11 stays loaded: GDK uses it too and unloading it gains nothing.
  }
};

namespace {
gboolean on_x_readable(gint, GIOCondition, gpointer data) {
  static_cast<GlobalShortcuts::Impl*>(data)->pump();
  return G_SOURCE_CONTINUE;
}
}  // namespace

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GlobalShortcuts::~GlobalShortcuts() = default;

core::Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::open(Handler handler) {
  auto impl = std::make_unique<Impl>();
  if (!impl->x.load()) return core::fail("libX11 is not available");
  impl->display = impl->x.OpenDisplay(nullptr);
  if (!impl->display) return core::fail("no X display for global shortcuts");
  {
    std::lock_guard lock(g_error_mu);
    g_our_display = impl->display;
    // Installed once and kept for later instances. Storing on_x_error as its own predecessor would
    // make it call itself without end.
    if (!g_previous) {
      XErrorHandlerFn prev = impl->x.SetErrorHandler(on_x_error);
      if (prev != on_x_error) g_previous = prev;
    }
  }
  impl->root = impl->x.DefaultRootWindow(impl->display);
  impl->handler = std::move(handler);
  impl->watch = g_unix_fd_add(impl->x.ConnectionNumber(impl->display), G_IO_IN, on_x_readable, impl.get());
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

core::Status GlobalShortcuts::register_shortcut(std::string_view accelerator) {
  auto acc = parse_accelerator(accelerator);
  if (!acc) return std::unexpected(acc.error());
  if (impl_->grabs.contains(accelerator)) return {};
  const XKeySym sym = impl_->x.StringToKeysym(acc->keysym.c_str());
  // Zero stands for "none" in both steps: an unknown symbol name, or a symbol that no key on this
  // keyboard produces.
  const int code = sym ? impl_->x.KeysymToKeycode(impl_->display, sym) : 0;
  if (code == 0) return core::fail(fmt::format("no key code for shortcut {}", accelerator));
  Impl::Grab grab{std::string(accelerator), code, acc->modifiers};
  (void)impl_->sync_error();
  // Modifiers 5 are grabbed as 5, 7, 21 and 23, one for each lock state. The sync just before
  // cleared older errors, so what the next one returns comes from these requests.
  for (unsigned extra : Impl::kIgnored) {
    impl_->x.GrabKey(impl_->display, code, acc->modifiers | extra, impl_->root, 0, kGrabModeAsync, kGrabModeAsync);
  }
  // One refused combination fails the whole shortcut, and ungrab gives back those that were
  // granted.
  if (impl_->sync_error() != 0) {
    impl_->ungrab(grab);
    return core::fail(fmt::format("shortcut {} is held by another program", accelerator));
  }
  impl_->grabs.emplace(std::string(accelerator), std::move(grab));
  return {};
}

core::Status GlobalShortcuts::unregister_shortcut(std::string_view accelerator) {
  auto it = impl_->grabs.find(accelerator);
  if (it == impl_->grabs.end()) return core::fail(fmt::format("shortcut {} is not registered", accelerator));
  impl_->ungrab(it->second);
  impl_->grabs.erase(it);
  return {};
}

bool GlobalShortcuts::is_registered(std::string_view accelerator) const { return impl_->grabs.contains(accelerator); }

}  // namespace zelvane::webshell
