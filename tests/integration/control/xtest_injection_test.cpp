// Remote input injected through XTEST into a display of the test's own, read
// back from the X server: pointer position and buttons, the keymap, and the
// key events a window receives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "control/control.hpp"
#include "support/fake_clock.hpp"
#include "support/process.hpp"
#include "support/x11_windows.hpp"

// Xlib last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelvane::control {
namespace {

using namespace std::chrono_literals;

class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", display.name().c_str(), 1);
    x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    const auto now = clock.steady_now();
    control.grant(ControlSession{"p1", "Ada", "main", now, now, MonitorRect{1, 0, 0, 1280, 1024, true},
                                 control.next_session_id()});
  }
  void TearDown() override {
    if (x) XCloseDisplay(x);
  }

  void input(const std::string& json) {
    ASSERT_EQ(control.remote_input("main", "p1", *core::json::parse(json)).answer, InputAnswer::Accepted) << json;
  }
  // Waits until the worker has injected everything sent so far.
  void drain() {
    std::promise<void> done;
    control.input().send(ReleaseCmd{0, false, [&] { done.set_value(); }});
    done.get_future().wait();
    XSync(x, False);
  }
  struct Pointer {
    int x = 0, y = 0;
    unsigned mask = 0;
  };
  Pointer pointer() {
    Window root = 0, child = 0;
    Pointer p;
    int wx = 0, wy = 0;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
    return p;
  }
  bool key_down(int keycode) {
    char keys[32];
    XQueryKeymap(x, keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
  }

  // A window that has the keyboard focus and reports key presses; not
  // managed by a window manager, so the focus is ours to give. 0 on failure.
  Window focused_window() {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask;
    Window w = XCreateWindow(x, DefaultRootWindow(x), 0, 0, 300, 200, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(x, w);
    if (!test::eventually([&] {
          XWindowAttributes a{};
          return XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
        }, 10s))
      return 0;
    if (!test::eventually([&] {
          XSetInputFocus(x, w, RevertToParent, CurrentTime);
          XSync(x, False);
          Window focus = 0;
          int revert = 0;
          XGetInputFocus(x, &focus, &revert);
          return focus == w;
        }, 5s))
      return 0;
    return w;
  }

  test::PrivateDisplay display;
  Display* x = nullptr;
  long key_presses = 0;
  test::FakeClock clock;
  Control control{core::Lang::En, clock, open_xtest_facility};
};

TEST_F(XTestInjection, PointerMovesAndButtonsAreSeenByTheServer) {
  input(R"({"t":"m","x":0.25,"y":0.5})");
  drain();
  EXPECT_TRUE(test::eventually([&] { return pointer().x == 320 && pointer().y == 512; }, 5s))
      << pointer().x << "," << pointer().y;
  input(R"(["d", 1, 1, 2])");
  drain();
  EXPECT_EQ(pointer().x, 1279);
  EXPECT_EQ(pointer().y, 1023);
}

TEST_F(XTestInjection, HeldButtonsAndKeysAreLetGoWhenTheSessionEnds) {
  input(R"({"t":"d","x":0.5,"y":0.5,"b":2})");
  input(R"({"t":"kd","c":"ShiftLeft"})");
  input(R"({"t":"kd","c":"KeyQ"})");
  ASSERT_TRUE(test::eventually([&] { return (pointer().mask & Button3Mask) && key_down(50) && key_down(24); }, 5s));
  ASSERT_TRUE(control.take_session());
  // Input still queued from the ended session must not press anything again.
  control.input().send(InputCmd{KeyDown{"KeyW"}, MonitorRect{1, 0, 0, 1280, 1024, true}, 1});
  drain();
  EXPECT_FALSE(pointer().mask & Button3Mask);
  EXPECT_FALSE(key_down(50));
  EXPECT_FALSE(key_down(24));
  EXPECT_FALSE(key_down(25));  // KeyW
}

TEST_F(XTestInjection, KeysAndTextReachTheFocusedWindow) {
  Window w = focused_window();
  ASSERT_NE(w, 0u);
  XEvent ev;
  input(R"({"t":"kd","c":"KeyH"})");
  input(R"({"t":"ku","c":"KeyH"})");
  input(R"({"t":"txt","s":"i Z!"})");
  drain();
  std::string typed;
  while (typed.size() < 5 && test::eventually([&] { return XCheckTypedWindowEvent(x, w, KeyPress, &ev); }, 5s)) {
    char buf[8] = {};
    KeySym sym = 0;
    const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
    typed.append(buf, n);
  }
  EXPECT_EQ(typed, "hi Z!");
}

// A flood of long texts, then the end of the session: what is still queued
// and the text being typed stop there. Before, the worker typed the whole
// queue (512 texts of 2,000 characters, about a million keys) after the end.
TEST_F(XTestInjection, EndingTheSessionVoidsItsQueuedText) {
  Window w = focused_window();
  ASSERT_NE(w, 0u);
  const std::string text(2000, 'a');
  for (int i = 0; i < 600; ++i) input(R"({"t":"txt","s":")" + text + R"("})");
  const auto typed_so_far = [&] {
    XSync(x, False);
    XEvent ev;
    while (XCheckTypedWindowEvent(x, w, KeyPress, &ev)) ++key_presses;
    return key_presses;
  };
  const long before_end = typed_so_far();
  ASSERT_TRUE(control.take_session());  // what control_end, the shortcut, the banner and expiry do
  // The worker reaches a marker queued behind everything the session sent.
  std::promise<void> done;
  control.input().send(ReleaseCmd{0, false, [&] { done.set_value(); }});
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready) << "still typing";
  const long after_end = typed_so_far() - before_end;
  // Slack for keys already on their way while the test counted.
  EXPECT_LT(after_end, 20000) << "typed after the end";
  EXPECT_FALSE(key_down(38));  // KeyA is not left pressed
}

TEST(XTestFacility, DisplayUsableFollowsTheDisplay) {
  setenv("DISPLAY", ":65000", 1);  // nothing listens there
  EXPECT_FALSE(x_display_usable());
  test::PrivateDisplay display;
  setenv("DISPLAY", display.name().c_str(), 1);
  EXPECT_TRUE(x_display_usable());
}

}  // namespace
}  // namespace zelvane::control
