#include "support/x11_windows.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

// Last: Xlib's macros (Status, Bool, None) would rename names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelvane::test {

namespace {

using namespace std::chrono_literals;

// xdotool's standard output, or nullopt when it failed or hung.
std::optional<std::string> xdotool(const std::string& display, std::vector<std::string> args) {
  // Its warnings go to standard error, which Child mixes in: drop them.
  std::string cmd = "exec xdotool";
  for (const auto& a : args) {
    cmd += " '";
    for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "'";
  }
  Child child("/bin/sh", {"-c", cmd + " 2>/dev/null"}, {{"DISPLAY", display}});
  // A busy machine may take its time; a hang still ends, as a failure.
  const auto rc = child.wait(30s);
  if (!rc) return std::nullopt;
  // search answers 1 when nothing matched: an empty list, not a failure.
  if (*rc != 0 && !(args.front() == "search" && *rc == 1)) return std::nullopt;
  return child.output();
}

bool accepts_clients(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d) XCloseDisplay(d);
  return d != nullptr;
}

// Whether a window manager announces itself on the root window.
bool wm_running(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  bool found = false;
  if (check != 0) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == 0) {
      found = n == 1;
      if (data) XFree(data);
    }
  }
  XCloseDisplay(d);
  return found;
}

// Whether an X server listens on display n's abstract socket. That namespace
// is shared beyond this machine's private /tmp (where lock files would tell),
// so a display number must be checked here before it is taken.
bool display_taken(unsigned n) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // leading NUL: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 ||
                     std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock");
  ::close(fd);
  return taken;
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  // Numbers far above the usual ones, spread by process, tried in turn.
  const unsigned base = 200 + static_cast<unsigned>(::getpid()) % 20000;
  for (unsigned attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
    const unsigned n = base + attempt * 37;
    if (display_taken(n)) continue;
    auto xvfb = std::make_unique<Child>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec Xvfb :" + std::to_string(n) +
                                           " -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>/dev/null"},
        std::map<std::string, std::optional<std::string>>{});
    // It writes the number once it accepts clients, or ends when it cannot.
    // Without -noreset it would reset whenever its last client leaves, and
    // refuse clients meanwhile.
    bool exited = false;
    eventually([&] {
      exited = xvfb->wait(0ms).has_value();
      return exited || xvfb->output().find('\n') != std::string::npos;
    }, 20s);
    if (exited || xvfb->output() != std::to_string(n) + "\n") continue;
    xvfb_ = std::move(xvfb);
    name_ = ":" + std::to_string(n);
  }
  if (name_.empty()) throw std::runtime_error("Xvfb did not start");
  // Its number may come before it accepts clients.
  if (!eventually([&] { return accepts_clients(name_); }, 20s)) throw std::runtime_error("Xvfb accepts no clients");
  wm_ = std::make_unique<Child>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
                                std::map<std::string, std::optional<std::string>>{{"DISPLAY", name_}});
  // A fresh home may first build its font cache: allow for a slow start,
  // but not for a window manager that gave up.
  if (!eventually([&] { return wm_running(name_) || wm_->wait(0ms).has_value(); }, 60s) || !wm_running(name_))
    throw std::runtime_error("openbox did not start: " + wm_->output());
}

PrivateDisplay::~PrivateDisplay() {
  // Asked to end, Xvfb removes its socket and lock file: a later display may
  // then take the number again without meeting a stale socket.
  for (auto* c : {wm_.get(), xvfb_.get()}) {
    if (!c) continue;
    c->signal(SIGTERM);
    if (!c->wait(10s)) c->signal(SIGKILL);
  }
}

namespace {

// Errors on windows that went away while the tree was read are expected;
// any other error of the listing connection is remembered and fails it.
int g_listing_error = 0;  // NOLINT: Xlib's error handler has no user data

int note_listing_error(::Display*, XErrorEvent* e) {
  if (e->error_code != BadWindow && e->error_code != BadDrawable && g_listing_error == 0) g_listing_error = e->error_code;
  return 0;
}

std::optional<std::string> window_name(::Display* d, Window w, Atom net_wm_name, Atom utf8) {
  for (Atom property : {net_wm_name, static_cast<Atom>(XA_WM_NAME)}) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom wanted = property == net_wm_name ? utf8 : AnyPropertyType;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, wanted, &type, &format, &n, &after, &data) == 0 && data) {
      std::string text(reinterpret_cast<const char*>(data), format == 8 ? n : 0);
      XFree(data);
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

std::optional<unsigned long> window_pid(::Display* d, Window w, Atom net_wm_pid) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> pid;
  if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == 0 && data) {
    if (format == 32 && n == 1) pid = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return pid;
}

}  // namespace

std::vector<XWindow> visible_windows(const std::string& display, pid_t pid) {
  // One connection reads the whole tree: no process per window to time out,
  // and a failure says so instead of reading as no windows at all.
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) throw std::runtime_error("cannot open display " + display + " to list its windows");
  g_listing_error = 0;
  auto* previous = XSetErrorHandler(note_listing_error);
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<XWindow> out;
  bool root_read = false;
  std::vector<Window> todo{DefaultRootWindow(d)};
  while (!todo.empty()) {
    const Window w = todo.back();
    todo.pop_back();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) != 0) {
      if (w == DefaultRootWindow(d)) root_read = true;
      // Depth first in stacking order, as xdotool lists them.
      for (unsigned int i = count; i > 0; --i) todo.push_back(children[i - 1]);
      if (children) XFree(children);
    }
    if (w == DefaultRootWindow(d)) continue;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    if (window_pid(d, w, net_wm_pid) != static_cast<unsigned long>(pid)) continue;
    if (auto name = window_name(d, w, net_wm_name, utf8)) out.push_back({w, std::move(*name)});
  }
  XSync(d, False);
  const int error = g_listing_error;
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  if (!root_read || error != 0)
    throw std::runtime_error("listing the windows of " + display + " failed (X error " + std::to_string(error) + ")");
  return out;
}

std::optional<XWindow> visible_window(const std::string& display, pid_t pid, const std::string& name) {
  for (auto& w : visible_windows(display, pid))
    if (w.name == name) return w;
  return std::nullopt;
}

std::optional<unsigned long> active_window(const std::string& display) {
  const auto out = xdotool(display, {"getactivewindow"});
  if (!out) return std::nullopt;
  std::istringstream in(*out);
  unsigned long id = 0;
  if (!(in >> id)) return std::nullopt;
  return id;
}

bool send_keys(const std::string& display, unsigned long window, const std::vector<std::string>& keys) {
  if (!xdotool(display, {"windowactivate", "--sync", std::to_string(window)})) return false;
  if (keys.empty()) return true;
  // Through XTEST to the focused window: toolkits ignore keys sent to a
  // window directly as synthetic events.
  std::vector<std::string> args{"key", "--clearmodifiers"};
  args.insert(args.end(), keys.begin(), keys.end());
  return xdotool(display, args).has_value();
}

bool window_painted(const std::string& display, unsigned long window, int colours) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XWindowAttributes attrs{};
  bool painted = false;
  if (XGetWindowAttributes(d, window, &attrs) && attrs.map_state == IsViewable) {
    if (XImage* image = XGetImage(d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
      std::set<unsigned long> seen;
      for (int y = 0; y < attrs.height && static_cast<int>(seen.size()) < colours; y += 2)
        for (int x = 0; x < attrs.width && static_cast<int>(seen.size()) < colours; x += 2)
          seen.insert(XGetPixel(image, x, y));
      painted = static_cast<int>(seen.size()) >= colours;
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return painted;
}

bool request_close(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;  // as a pager sends it: no timestamp checks
  const bool sent = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XCloseDisplay(d);  // flushes
  return sent;
}

bool destroy_window(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  g_listing_error = 0;
  auto* previous = XSetErrorHandler(note_listing_error);
  XDestroyWindow(d, window);
  XSync(d, False);
  const int error = g_listing_error;
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return error == 0;
}

bool type_text(const std::string& display, const std::string& text) {
  return xdotool(display, {"type", "--delay", "20", text}).has_value();
}

namespace {

// Asked again until the window is the active one: a window the program maps
// meanwhile may take the focus after the ask, and xdotool's own --sync then
// waits without end.
bool activate(const std::string& display, unsigned long window) {
  const std::string id = std::to_string(window);
  const auto end = std::chrono::steady_clock::now() + 90s;
  bool active = false;
  while (!active && std::chrono::steady_clock::now() < end) {
    (void)xdotool(display, {"windowactivate", id});
    active = eventually([&] { return active_window(display) == std::optional<unsigned long>(window); }, 5s);
  }
  return active;
}

}  // namespace

bool hold_key(const std::string& display, unsigned long window, const std::string& key,
              std::chrono::milliseconds hold) {
  if (!activate(display, window)) return false;
  if (!xdotool(display, {"keydown", key})) return false;
  // The hold itself, not a wait for a state: the key is down this long.
  std::this_thread::sleep_for(hold);
  return xdotool(display, {"keyup", key}).has_value();
}

bool click(const std::string& display, unsigned long window, int x, int y) {
  const std::string id = std::to_string(window);
  if (!activate(display, window)) return false;
  if (!xdotool(display, {"mousemove", "--window", id, "--sync", std::to_string(x), std::to_string(y)})) return false;
  return xdotool(display, {"click", "1"}).has_value();
}

}  // namespace zelvane::test
