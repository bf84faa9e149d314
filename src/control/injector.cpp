/*
 * Loads libX11 and libXtst on first use and sends synthetic input over a connection of its own.
 * open_display is the common entry: it checks the libraries, the display and the XTEST extension,
 * then hands over an open connection that the caller must close. XTestFacility takes that
 * connection over and keeps it until close, after which its methods send nothing.
 */
#include "control/injector.hpp"

#include <dlfcn.h>

#include <limits>
#include <set>
#include <type_traits>

namespace zelvane::control {

namespace {

// Left incomplete: the connection is handled only as a pointer, so no X header is needed.
struct XDisplay;
using XKeySym = unsigned long;

struct Libs {
  void* x11 = nullptr;
  void* xtst = nullptr;
  XDisplay* (*OpenDisplay)(const char*) = nullptr;
  int (*CloseDisplay)(XDisplay*) = nullptr;
  int (*Flush)(XDisplay*) = nullptr;
  int (*Sync)(XDisplay*, int) = nullptr;
  unsigned char (*KeysymToKeycode)(XDisplay*, XKeySym) = nullptr;
  XKeySym (*KeycodeToKeysym)(XDisplay*, unsigned char, int) = nullptr;
  int (*QueryExtension)(XDisplay*, int*, int*, int*, int*) = nullptr;
  int (*FakeMotionEvent)(XDisplay*, int, int, int, unsigned long) = nullptr;
  int (*FakeButtonEvent)(XDisplay*, unsigned, int, unsigned long) = nullptr;
  int (*FakeKeyEvent)(XDisplay*, unsigned, int, unsigned long) = nullptr;
  // True only when every function pointer above was found; the pointers must not be called
  // otherwise.
  bool ok = false;
};

const Libs& libs() {
  // Initialized once, safely even with concurrent first callers. A failed load is remembered too,
  // so a library installed later is noticed only after a restart.
  static const Libs loaded = [] {
    Libs l;
    l.x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    l.xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!l.x11 || !l.xtst) return l;
    auto sym = [](void* h, auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      return fn != nullptr;
    };
    l.ok = sym(l.x11, l.OpenDisplay, "XOpenDisplay") && sym(l.x11, l.CloseDisplay, "XCloseDisplay") &&
           sym(l.x11, l.Flush, "XFlush") && sym(l.x11, l.Sync, "XSync") &&
           sym(l.x11, l.KeysymToKeycode, "XKeysymToKeycode") && sym(l.x11, l.KeycodeToKeysym, "XKeycodeToKeysym") &&
           sym(l.xtst, l.QueryExtension, "XTestQueryExtension") &&
           sym(l.xtst, l.FakeMotionEvent, "XTestFakeMotionEvent") &&
           sym(l.xtst, l.FakeButtonEvent, "XTestFakeButtonEvent") && sym(l.xtst, l.FakeKeyEvent, "XTestFakeKeyEvent");
    return l;
  }();
  return loaded;
}

core::Result<XDisplay*> open_display() {
  const Libs& x = libs();
  if (!x.ok) return core::fail("libX11 or libXtst is missing");
  // A null name makes Xlib read DISPLAY.
  XDisplay* d = x.OpenDisplay(nullptr);
  if (!d) return core::fail("cannot open the X display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!x.QueryExtension(d, &event_base, &error_base, &major, &minor)) {
    x.CloseDisplay(d);
    return core::fail("the X display has no XTEST extension");
  }
  return d;
}

// The keysym X gives a Unicode scalar value: Latin-1 directly, the rest in
// the Unicode keysym range.
XKeySym keysym_for(char32_t cp) {
  if (cp == '\n' || cp == '\r') return 0xff0d;  // Return
  if (cp == '\t') return 0xff09;                // Tab
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  // The euro sign, 0x20AC, becomes 0x010020AC.
  return 0x01000000 | cp;
}

// Decodes valid UTF-8 (the page's text has passed the JSON reader).
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and the continuation bytes add six bits each: E2 82 AC starts
    // as 0x2, grows to 0x82 and ends as 0x20AC.
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

class XTestFacility final : public InputFacility {
 public:
  explicit XTestFacility(XDisplay* d) : d_(d) {}
  ~XTestFacility() override { close(); }

  void move_pointer(std::int32_t x, std::int32_t y) override {
    // X carries pointer coordinates in 16 bits, so a larger value is dropped instead of wrapping
    // to another place.
    if (!d_ || !in_16(x) || !in_16(y)) return;
    // Screen -1 means the screen the pointer is on, and the last argument is a delay of 0.
    libs().FakeMotionEvent(d_, -1, x, y, 0);
    // Xlib buffers requests; without the flush the motion could wait for a later call.
    libs().Flush(d_);
  }
  void button(unsigned b, bool press) override {
    if (!d_) return;
    libs().FakeButtonEvent(d_, b, press ? 1 : 0, 0);
    libs().Flush(d_);
  }
  void click(unsigned b) override {
    button(b, true);
    button(b, false);
  }
  core::Status key(std::uint8_t code, bool press) override {
    if (!d_) return core::fail("the display connection is closed");
    if (!libs().FakeKeyEvent(d_, code, press ? 1 : 0, 0)) return core::fail("XTEST refused the key event");
    libs().Flush(d_);
    // Recorded only after the event was accepted, so close releases just the keys this connection
    // pressed. Being a set, it holds a repeated press once.
    if (press) {
      held_.insert(code);
    } else {
      held_.erase(code);
    }
    return {};
  }
  void type_text(std::string_view utf8, const std::function<bool()>& go_on) override {
    if (!d_) return;
    const Libs& x = libs();
    const unsigned char shift = x.KeysymToKeycode(d_, 0xffe1);  // Shift_L
    for (char32_t cp : decode(utf8)) {
      if (!go_on()) break;
      const XKeySym sym = keysym_for(cp);
      const unsigned char code = x.KeysymToKeycode(d_, sym);
      // The layout has no key for this character; typing stops here, so the text is cut short
      // rather than typed with gaps.
      if (code == 0) break;
      bool shifted = false;
      // Index 0 is the key alone and index 1 the key with Shift. For 'A' index 0 gives 'a' and
      // index 1 matches, so Shift is wrapped around the key. A character found only at a further
      // level ends the typing.
      if (x.KeycodeToKeysym(d_, code, 0) != sym) {
        if (x.KeycodeToKeysym(d_, code, 1) != sym || shift == 0) break;
        shifted = true;
      }
      if (shifted) x.FakeKeyEvent(d_, shift, 1, 0);
      x.FakeKeyEvent(d_, code, 1, 0);
      x.FakeKeyEvent(d_, code, 0, 0);
      if (shifted) x.FakeKeyEvent(d_, shift, 0, 0);
      // Each character leaves at once: what go_on stops must not still be
      // waiting in the output buffer to be typed later.
      x.Flush(d_);
    }
  }
  // May be called repeatedly, and the destructor calls it as well. Only keys are tracked here, so
  // whoever pressed a mouse button must release it first.
  void close() override {
    if (!d_) return;
    for (std::uint8_t code : held_) libs().FakeKeyEvent(d_, code, 0, 0);
    held_.clear();
    // Waits until the server has processed the key releases before the connection goes away.
    libs().Sync(d_, 0);
    libs().CloseDisplay(d_);
    d_ = nullptr;
  }

 private:
  static bool in_16(std::int32_t v) {
    return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max();
  }
  XDisplay* d_;
  std::set<std::uint8_t> held_;
};

}  // namespace

core::Result<std::unique_ptr<InputFacility>> open_xtest_facility() {
  auto d = open_display();
  if (!d) return std::unexpected(d.error());
  return std::unique_ptr<InputFacility>(std::make_unique<XTestFacility>(*d));
}

bool x_display_usable() {
  auto d = open_display();
  if (!d) return false;
  libs().CloseDisplay(*d);
  return true;
}

}  // namespace zelvane::control
