// A direct secure-browser window of the real program against the fake Tarsel:
// where the window ends after its page check, however fast the verdict comes,
// what a frame's scripted click and the user's click inside a frame may move,
// and what a page that navigates without end does to the checks and to the
// page commands.
//
// Hosts: the site is 127.0.0.1, the other host is "localhost" (the same
// loopback, a different verdict); a watched host is 127.0.0.2.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/x11_windows.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RealProgram;

// Reports every showing of the page, a return through Back included.
constexpr const char* kReportShown =
    "addEventListener('pageshow', function () { new Image().src = '/shown?history=' + history.length + "
    "'&top=' + (top === self); });";

// The window's pixels, every second one each way; none when the display
// would not give them.
std::optional<std::vector<unsigned long>> capture(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<std::vector<unsigned long>> out;
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, window, &attrs) && attrs.map_state == IsViewable) {
    if (XImage* image = XGetImage(d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
      out.emplace();
      for (int y = 0; y < attrs.height; y += 2)
        for (int x = 0; x < attrs.width; x += 2) out->push_back(XGetPixel(image, x, y) & 0xffffff);
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return out;
}

// The window shows a status page that has come to rest: painted, none of
// the site's magenta, and unchanged over 400 ms (the checking page's
// spinner never rests).
bool resting_status_page(const std::string& display, unsigned long window) {
  if (!test::window_painted(display, window)) return false;
  const auto first = capture(display, window);
  if (!first) return false;
  for (auto px : *first) {
    if (px == 0xff00ff) return false;
  }
  std::this_thread::sleep_for(400ms);  // the interval compared, not a wait for something
  const auto second = capture(display, window);
  return second && *second == *first;
}

enum class Answer { Allow, Refuse, Fail };

struct CheckCase {
  const char* name;
  bool link;  // the user clicks a link from the site; else the window's first page
  Answer answer;
  std::chrono::milliseconds delay;
};

class SecureBrowserWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    for (auto* s : {&site, &other}) {
      s->route("GET", "/shown", [](const fake::Request&) { return fake::Response::empty(204); });
    }
  }

  // The Tarsel answers the check of `host` with `answer`, of any other host with allow.
  void tarsel_checks(Answer answer, const std::string& host = "localhost") {
    tarsel.server().route("POST", "/api/v1/secure-browser/check", [this, answer, host](const fake::Request& r) {
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      const auto url = body.is_object() && body["url"].is_string() ? body["url"].get<std::string>() : "";
      if (url.find("://" + host + ":") == std::string::npos) {
        return fake::Response::json(200, R"({"action":"allow"})");
      }
      {
        std::lock_guard lock(mu);
        other_checked.push_back(Clock::now());
      }
      if (answer == Answer::Allow) return fake::Response::json(200, R"({"action":"allow"})");
      if (answer == Answer::Refuse) return fake::Response::json(200, R"({"action":"deny","reason":"test"})");
      return fake::Response::text(500, "down");
    });
  }

  // Serves a page on `server` at `path` whose body is `body`, recording when it was asked for.
  void page(fake::Server& server, const std::string& path, const std::string& body) {
    server.route("GET", path, [this, body](const fake::Request&) {
      {
        std::lock_guard lock(mu);
        pages_asked.push_back(Clock::now());
      }
      return fake::Response::html("<!doctype html><html><head><title>site</title></head>" + body + "</html>");
    });
  }

  // The Tarsel page opens a direct window on url, then runs `then`.
  void open_on(const std::string& url, const std::string& then = "") {
    const std::string script = "__SHELL__.core.invoke('secure_browser_open', {args: {url: '" + url +
                               "'}}).then(function () { new Image().src = '/report/open?ok=1'; " + then +
                               "}, function (e) { new Image().src = '/report/open?err=' + "
                               "encodeURIComponent(String(e)); });";
    tarsel.server().route("GET", "/activity", [script](const fake::Request&) {
      return fake::Response::html("<!doctype html><html><head><title>Tarsel</title></head><body><script>" + script +
                                  "</script></body></html>");
    });
  }

  std::string other_url(const std::string& path) const {
    return "http://localhost:" + std::to_string(other.port()) + path;
  }

  // The window whose title names host.
  std::optional<test::XWindow> window_of(RealProgram& p, const std::string& host) {
    return p.wait_window_if([host](const std::string& t) { return t.ends_with(" — " + host); }, 60s);
  }

  std::optional<fake::Request> nth_shown(fake::Server& s, std::size_t n, std::chrono::milliseconds limit = 30s) {
    std::optional<fake::Request> found;
    test::eventually([&] {
      const auto all = s.requests("GET", "/shown");
      if (all.size() >= n) found = all[n - 1];
      return found.has_value();
    }, limit);
    return found;
  }

  fake::FakeTarsel tarsel;
  fake::Server site;   // 127.0.0.1
  fake::Server other;  // localhost
  std::mutex mu;
  std::vector<Clock::time_point> other_checked;
  std::vector<Clock::time_point> pages_asked;
};

class SecureBrowserChecks : public SecureBrowserWindow, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(SecureBrowserChecks, WindowEndsOnWhatTheVerdictSays) {
  const auto& c = GetParam();
  tarsel_checks(c.answer);
  if (c.delay.count() > 0) tarsel.server().fault("POST", "/api/v1/secure-browser/check", fake::Fault::delayed(c.delay));
  page(other, "/b", std::string("<body><script>") + kReportShown + "</script></body>");
  // The site is one link over the whole page, on magenta.
  site.route("GET", "/a", [this](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><head><title>site</title></head>"
                                "<body style='margin:0;background:#f0f'><a href='" + other_url("/b") +
                                "' style='display:block;width:100vw;height:100vh'></a><script>" + kReportShown +
                                "</script></body></html>");
  });
  open_on(c.link ? site.base_url() + "/a" : other_url("/b"));
  RealProgram p(tarsel, {.signed_in = true});
  const auto opened = tarsel.server().wait_for_request("GET", "/report/open", 60s);
  ASSERT_TRUE(opened) << p.diagnostics();
  ASSERT_EQ(opened->query_param("ok"), "1") << opened->query_param("err").value_or("");

  std::optional<test::XWindow> window;
  if (c.link) {
    ASSERT_TRUE(nth_shown(site, 1, 60s)) << p.diagnostics();
    window = window_of(p, "127.0.0.1");
    ASSERT_TRUE(window) << p.diagnostics();
    ASSERT_TRUE(test::click(p.display(), window->id, 600, 400));
  } else {
    window = window_of(p, "localhost");
    ASSERT_TRUE(window) << p.diagnostics();
  }

  if (c.answer == Answer::Allow) {
    const auto shown = nth_shown(other, 1, 60s);
    ASSERT_TRUE(shown) << p.diagnostics();
    // In place of the checking page: Back leads to the site the user came from, never to a check.
    EXPECT_EQ(shown->query_param("history"), std::string(c.link ? "2" : "1"));
    EXPECT_EQ(shown->query_param("top"), "true");
    std::lock_guard lock(mu);
    ASSERT_EQ(pages_asked.size(), 1u);
    ASSERT_FALSE(other_checked.empty());
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(pages_asked.front() - other_checked.front());
    EXPECT_GE(after.count(), c.delay.count()) << "the site was asked for before its verdict";
    return;
  }

  // The blocked or unavailable page, not the checking page, not the site.
  EXPECT_TRUE(test::eventually([&] { return resting_status_page(p.display(), window->id); }, 60s))
      << p.diagnostics();
  EXPECT_TRUE(other.requests("GET", "/b").empty()) << "the site was asked for despite its verdict";
  if (c.link) {
    // "Go back", the page's first control, returns to the site the user came from.
    ASSERT_TRUE(test::send_keys(p.display(), window->id, {"Tab", "Return"}));
    const auto back = nth_shown(site, 2);
    ASSERT_TRUE(back) << "no way back to the site\n" << p.diagnostics();
    EXPECT_EQ(back->query_param("history"), "2");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, SecureBrowserChecks,
    ::testing::Values(CheckCase{"LinkAllowedAtOnce", true, Answer::Allow, 0ms},
                      CheckCase{"LinkAllowedLate", true, Answer::Allow, 700ms},
                      CheckCase{"LinkRefusedAtOnce", true, Answer::Refuse, 0ms},
                      CheckCase{"LinkRefusedLate", true, Answer::Refuse, 700ms},
                      CheckCase{"LinkCheckFailsLate", true, Answer::Fail, 700ms},
                      CheckCase{"FirstPageAllowedAtOnce", false, Answer::Allow, 0ms},
                      CheckCase{"FirstPageAllowedLate", false, Answer::Allow, 700ms},
                      CheckCase{"FirstPageRefusedAtOnce", false, Answer::Refuse, 0ms},
                      CheckCase{"FirstPageRefusedLate", false, Answer::Refuse, 700ms}),
    [](const ::testing::TestParamInfo<CheckCase>& p) { return std::string(p.param.name); });

// A foreign frame's script clicks a link to a host that needs its check:
// the host loads in the frame, sandboxed or not, and the site stays on top.
TEST_F(SecureBrowserChecks, ForeignFrameClickingByScriptStaysInItsFrame) {
  tarsel_checks(Answer::Allow);
  fake::Server frames;  // 127.0.0.1 on another port: another origin, a checked host
  page(other, "/c", std::string("<body><script>") + kReportShown + "</script></body>");
  frames.route("GET", "/f", [this](const fake::Request& r) {
    const std::string target = other_url("/c?from=" + r.query_param("kind").value_or(""));
    return fake::Response::html("<!doctype html><html><body><a id='l' href='" + target +
                                "'>next</a><script>document.getElementById('l').click();</script></body></html>");
  });
  const std::string frame = frames.base_url() + "/f?kind=";
  site.route("GET", "/a", [frame](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><body><iframe sandbox='allow-scripts' src='" + frame +
                                "sandboxed'></iframe><iframe src='" + frame + "open'></iframe><script>" +
                                kReportShown + "</script></body></html>");
  });
  open_on(site.base_url() + "/a");
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(nth_shown(other, 2, 60s)) << p.diagnostics();
  for (const auto& shown : other.requests("GET", "/shown")) {
    EXPECT_EQ(shown.query_param("top"), "false") << "a frame's click replaced the site";
  }
  std::vector<std::string> from;
  for (const auto& r : other.requests("GET", "/c")) from.push_back(r.query_param("from").value_or(""));
  std::sort(from.begin(), from.end());
  EXPECT_EQ(from, (std::vector<std::string>{"open", "sandboxed"}));
  // The site itself was shown once and never left.
  EXPECT_EQ(site.requests("GET", "/a").size(), 1u);
  EXPECT_EQ(site.requests("GET", "/shown").size(), 1u);
}

struct FrameCase {
  const char* name;
  const char* sandbox;  // the iframe's sandbox attribute; none when null
  bool same_origin;     // the frame comes from the site itself
  bool scripted;        // the frame's script answers the click by moving the frame; else a link
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class SecureBrowserFrameClicks : public SecureBrowserWindow, public ::testing::WithParamInterface<FrameCase> {};

// The user's own click inside a frame moves the frame to a host that needs
// its check: the frame waits for the verdict and then shows the host, while
// the site stays on top and is never reloaded.
TEST_P(SecureBrowserFrameClicks, UsersClickInAFrameStaysInTheFrame) {
  const auto& c = GetParam();
  tarsel_checks(Answer::Allow);
  tarsel.server().fault("POST", "/api/v1/secure-browser/check", fake::Fault::delayed(300ms));
  fake::Server foreign;  // 127.0.0.1 on another port: another origin, a checked host
  fake::Server& frames = c.same_origin ? site : foreign;
  frames.route("GET", "/framed", [](const fake::Request&) { return fake::Response::empty(204); });
  page(other, "/c", std::string("<body><script>") + kReportShown + "</script></body>");
  // The frame is one link, or one element its script watches, over the whole window.
  const std::string fill = "style='display:block;width:100vw;height:100vh'";
  const std::string body = c.scripted ? "<div id='d' " + fill + "></div><script>document.getElementById('d')"
                                        ".onclick = function () { location.href = '" + other_url("/c") + "'; };"
                                        "</script>"
                                      : "<a href='" + other_url("/c") + "' " + fill + "></a>";
  frames.route("GET", "/f", [body](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><body style='margin:0;background:#0f0'>" + body +
                                "<script>new Image().src = '/framed';</script></body></html>");
  });
  const std::string sandbox = c.sandbox ? std::string(" sandbox='") + c.sandbox + "'" : "";
  const std::string frame = frames.base_url() + "/f";
  site.route("GET", "/a", [frame, sandbox](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><body style='margin:0'><iframe" + sandbox + " src='" +
                                frame + "' style='position:fixed;inset:0;width:100vw;height:100vh;"
                                "border:0'></iframe><script>" + kReportShown + "</script></body></html>");
  });
  open_on(site.base_url() + "/a");
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(frames.wait_for_request("GET", "/framed", 60s)) << p.diagnostics();
  const auto window = window_of(p, "127.0.0.1");
  ASSERT_TRUE(window) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return test::window_painted(p.display(), window->id, 3); }, 30s));
  ASSERT_TRUE(test::click(p.display(), window->id, 600, 400));

  const auto shown = nth_shown(other, 1, 60s);
  ASSERT_TRUE(shown) << p.diagnostics();
  EXPECT_EQ(shown->query_param("top"), "false") << "the frame's link replaced the site\n" << p.diagnostics();
  std::lock_guard lock(mu);
  ASSERT_EQ(other_checked.size(), 1u);
  ASSERT_EQ(pages_asked.size(), 1u);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(pages_asked.front() - other_checked.front()).count(),
            300)
      << "the host was asked for before its verdict";
  // The site itself was shown once and never left.
  EXPECT_EQ(site.requests("GET", "/a").size(), 1u);
  EXPECT_EQ(site.requests("GET", "/shown").size(), 1u);
  EXPECT_EQ(other.requests("GET", "/c").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Frames, SecureBrowserFrameClicks,
                         ::testing::Values(FrameCase{"Foreign", nullptr, false, false},
                                           FrameCase{"Sandboxed", "allow-scripts", false, false},
                                           FrameCase{"SameOrigin", nullptr, true, false},
                                           FrameCase{"SandboxedByScript", "allow-scripts", false, true}),
                         [](const ::testing::TestParamInfo<FrameCase>& p) { return std::string(p.param.name); });

// How the user moves a frame (or the whole window) to a host that needs its check.
enum class Start {
  TopLinkAimedAtFrame,
  TopButtonSettingFrameSrc,
  ScriptlessSandboxedFrame,
  CspSandboxedFrame,
  TopLink,
  AddressField,  // typed into the window's own address field, then Enter
};

struct TargetCase {
  const char* name;
  Start start;
  Answer answer;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// A window whose site the test watches and drives as the user does.
class SecureBrowserDriven : public SecureBrowserWindow {
 protected:
  bool has_magenta(const std::string& display, unsigned long window) {
    const auto pixels = capture(display, window);
    return pixels && std::find(pixels->begin(), pixels->end(), 0xff00ffUL) != pixels->end();
  }
  // Waits for n of the site's heartbeats that came after `since` (a request
  // sequence number): the site's document is still the window's.
  bool site_alive_after(std::uint64_t since, std::size_t n) {
    return test::eventually([&] {
      std::size_t after = 0;
      for (const auto& r : site.requests("GET", "/alive")) after += r.sequence > since ? 1 : 0;
      return after >= n;
    }, 60s);
  }
  // The colour of one pixel of the window; none when the display would not give it.
  std::optional<unsigned long> pixel(const std::string& display, unsigned long window, int x, int y) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    std::optional<unsigned long> out;
    if (XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
      out = XGetPixel(image, 0, 0) & 0xffffff;
      XDestroyImage(image);
    }
    XCloseDisplay(d);
    return out;
  }
  // Clicks the toolbar's button `n` (0 back, 1 forward, 2 reload, 3 the
  // address field; bottom right, the field hidden), as the user does.
  void press_toolbar(RealProgram& p, unsigned long window, int n) {
    ::Display* d = XOpenDisplay(p.display().c_str());
    ASSERT_NE(d, nullptr);
    XWindowAttributes attrs{};
    const bool got = XGetWindowAttributes(d, window, &attrs);
    XCloseDisplay(d);
    ASSERT_TRUE(got);
    const int x = attrs.width - 31 - 30 * (3 - n), y = attrs.height - 29;
    ASSERT_TRUE(test::eventually([&] { return pixel(p.display(), window, x, y).value_or(0xff00ff) != 0xff00ff; }, 30s))
        << "no toolbar\n" << p.diagnostics();
    ASSERT_TRUE(test::click(p.display(), window, x, y));
  }
  // Opens the toolbar's address field, types url and presses Enter, as the user does.
  void go_to_through_the_address_field(RealProgram& p, unsigned long window, const std::string& url) {
    press_toolbar(p, window, 3);
    ASSERT_TRUE(test::send_keys(p.display(), window, {}));
    ASSERT_TRUE(test::type_text(p.display(), url));
    ASSERT_TRUE(test::send_keys(p.display(), window, {"Return"}));
  }
  std::uint64_t last_sequence(fake::Server& s) {
    std::uint64_t last = 0;
    for (const auto& r : s.requests("GET", "/**")) last = std::max(last, r.sequence);
    return last;
  }
};

class SecureBrowserFrameTargets : public SecureBrowserDriven, public ::testing::WithParamInterface<TargetCase> {};

// Whoever starts it and whatever the frame may run, a navigation aimed at a
// frame loads in that frame once allowed, and leaves the site as it is when
// refused; the window says meanwhile that the user's act is being checked.
// Only the top document's own link and the window's address field show the
// checking page in its place.
TEST_P(SecureBrowserFrameTargets, NavigationLandsInTheFrameItTargets) {
  const auto& c = GetParam();
  const bool top = c.start == Start::TopLink || c.start == Start::AddressField;
  tarsel_checks(c.answer);
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake::Fault held = fake::Fault::held(release);
  held.from_call = 2;  // the site's own check answers; the other host's waits for the test
  tarsel.server().fault("POST", "/api/v1/secure-browser/check", held);
  site.route("GET", "/alive", [](const fake::Request&) { return fake::Response::empty(204); });
  other.route("GET", "/c-img", [](const fake::Request&) { return fake::Response::empty(204); });
  page(other, "/c", "<body><img src='/c-img'></body>");
  // Frames report with an image, which loads where no script may run.
  fake::Server foreign;  // 127.0.0.1 on another port
  for (auto* s : {&site, &foreign}) {
    s->route("GET", "/framed", [](const fake::Request&) { return fake::Response::empty(204); });
    s->route("GET", "/f", [this](const fake::Request& r) {
      fake::Response res = fake::Response::html(
          "<!doctype html><html><body style='margin:0;background:#0f0'><a href='" + other_url("/c") +
          "' style='display:block;width:100vw;height:100vh'></a><img src='/framed'></body></html>");
      if (r.query_param("csp")) res.headers.emplace_back("Content-Security-Policy", "sandbox");
      return res;
    });
  }
  std::string frame = "<iframe name='f' src='" + site.base_url() + "/f'";
  std::string right;
  const std::string half =
      "style='position:fixed;left:50vw;top:0;width:50vw;height:100vh;border:0;margin:0;background:#f0f'";
  switch (c.start) {
    case Start::TopLinkAimedAtFrame:
      right = "<a href='" + other_url("/c") + "' target='f' " + half + "></a>";
      break;
    case Start::TopButtonSettingFrameSrc:
      right = "<button " + half + " onclick=\"document.getElementsByName('f')[0].src = '" + other_url("/c") +
              "'\"></button>";
      break;
    case Start::ScriptlessSandboxedFrame:
      frame = "<iframe sandbox src='" + foreign.base_url() + "/f'";
      break;
    case Start::CspSandboxedFrame:
      frame = "<iframe src='" + foreign.base_url() + "/f?csp=1'";
      break;
    case Start::TopLink:
      right = "<a href='" + other_url("/c") + "' " + half + "></a>";
      break;
    case Start::AddressField:
      break;
  }
  // The frame on the left half, what the top document offers on the right, on magenta.
  const std::string body = "<body style='margin:0;background:#f0f'>" + frame +
                           " style='position:fixed;left:0;top:0;width:50vw;height:100vh;border:0'></iframe>" + right +
                           "<script>setInterval(function () { new Image().src = '/alive'; }, 100);" + kReportShown + "</script></body>";
  site.route("GET", "/a", [body](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><head><title>site</title></head>" + body + "</html>");
  });
  open_on(site.base_url() + "/a");
  RealProgram p(tarsel, {.signed_in = true});
  fake::Server& frames = c.start == Start::ScriptlessSandboxedFrame || c.start == Start::CspSandboxedFrame ? foreign
                                                                                                           : site;
  ASSERT_TRUE(frames.wait_for_request("GET", "/framed", 60s)) << p.diagnostics();
  const auto window = window_of(p, "127.0.0.1");
  ASSERT_TRUE(window) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return test::window_painted(p.display(), window->id, 3); }, 30s));
  const bool in_frame = c.start == Start::ScriptlessSandboxedFrame || c.start == Start::CspSandboxedFrame;
  if (c.start == Start::AddressField) {
    go_to_through_the_address_field(p, window->id, other_url("/c"));
  } else {
    ASSERT_TRUE(test::click(p.display(), window->id, in_frame ? 300 : 900, 400));
  }
  ASSERT_TRUE(test::eventually([&] {
    return tarsel.server().requests("POST", "/api/v1/secure-browser/check").size() >= 2;
  }, 60s)) << p.diagnostics();

  if (top) {
    // The checking page has taken the site's place: no magenta left.
    EXPECT_TRUE(test::eventually([&] { return !has_magenta(p.display(), window->id); }, 60s)) << p.diagnostics();
  } else {
    // The site stays, and the window's title says what is being checked.
    EXPECT_TRUE(p.wait_window_if([](const std::string& t) { return t.starts_with("Checking access… — localhost"); },
                                 60s))
        << p.diagnostics();
  }
  const std::uint64_t before_verdict = last_sequence(site);
  *release = true;

  if (c.answer == Answer::Allow) {
    ASSERT_TRUE(other.wait_for_request("GET", "/c-img", 60s)) << p.diagnostics();
    EXPECT_EQ(other.requests("GET", "/c").size(), 1u);
    if (top) {
      EXPECT_TRUE(window_of(p, "localhost")) << p.diagnostics();
      return;
    }
    // Loaded, and the site still beats: the host went into the frame.
    EXPECT_TRUE(site_alive_after(last_sequence(site), 3)) << "the frame's load replaced the site\n" << p.diagnostics();
    EXPECT_TRUE(window_of(p, "127.0.0.1")) << p.diagnostics();
  } else if (top) {
    // The blocked page in the checking page's place; "Go back", its first control, returns to the site.
    EXPECT_TRUE(test::eventually([&] { return resting_status_page(p.display(), window->id); }, 60s))
        << p.diagnostics();
    EXPECT_TRUE(other.requests("GET", "/c").empty()) << "the refused host was asked for";
    ASSERT_TRUE(test::send_keys(p.display(), window->id, {"Tab", "Return"}));
    const auto back = nth_shown(site, 2, 60s);
    ASSERT_TRUE(back) << "no way back to the site\n" << p.diagnostics();
    EXPECT_EQ(back->query_param("top"), "true");
    return;
  } else {
    // The title names the site again once the verdict is in; the site goes on.
    EXPECT_TRUE(p.wait_window_if([](const std::string& t) { return t.ends_with(" — 127.0.0.1"); }, 60s))
        << p.diagnostics();
    EXPECT_TRUE(site_alive_after(std::max(before_verdict, last_sequence(site)), 5))
        << "the refusal took the site's place\n" << p.diagnostics();
    // The title changes before the site's pixels are painted again on a busy machine.
    EXPECT_TRUE(test::eventually([&] { return has_magenta(p.display(), window->id); }, 60s)) << p.diagnostics();
    EXPECT_TRUE(other.requests("GET", "/c").empty()) << "the refused host was asked for";
  }
  EXPECT_EQ(site.requests("GET", "/a").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SecureBrowserFrameTargets,
    ::testing::Values(TargetCase{"TopLinkAimedAtFrameAllowed", Start::TopLinkAimedAtFrame, Answer::Allow},
                      TargetCase{"TopLinkAimedAtFrameRefused", Start::TopLinkAimedAtFrame, Answer::Refuse},
                      TargetCase{"TopButtonSettingFrameSrcAllowed", Start::TopButtonSettingFrameSrc, Answer::Allow},
                      TargetCase{"TopButtonSettingFrameSrcRefused", Start::TopButtonSettingFrameSrc, Answer::Refuse},
                      TargetCase{"ScriptlessSandboxedFrameAllowed", Start::ScriptlessSandboxedFrame, Answer::Allow},
                      TargetCase{"ScriptlessSandboxedFrameRefused", Start::ScriptlessSandboxedFrame, Answer::Refuse},
                      TargetCase{"CspSandboxedFrameAllowed", Start::CspSandboxedFrame, Answer::Allow},
                      TargetCase{"CspSandboxedFrameRefused", Start::CspSandboxedFrame, Answer::Refuse},
                      TargetCase{"TopLinkShowsTheCheckingPage", Start::TopLink, Answer::Allow},
                      TargetCase{"AddressFieldAllowed", Start::AddressField, Answer::Allow},
                      TargetCase{"AddressFieldRefused", Start::AddressField, Answer::Refuse}),
    [](const ::testing::TestParamInfo<TargetCase>& p) { return std::string(p.param.name); });

// The user clicks inside a frame, then on the site's own link to a refused
// host: that click is the top document's, so the window shows the blocked
// page.
TEST_F(SecureBrowserChecks, SitesLinkClickedAfterAClickInAFrameShowsTheBlockedPage) {
  tarsel_checks(Answer::Refuse);
  fake::Server frames;
  frames.route("GET", "/clicked", [](const fake::Request&) { return fake::Response::empty(204); });
  frames.route("GET", "/f", [](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><body style='margin:0;height:100vh;background:#0f0' "
                                "onclick=\"new Image().src = '/clicked';\"></body></html>");
  });
  const std::string frame = frames.base_url() + "/f";
  // The frame on the left half, the site's link on the right half, on magenta.
  site.route("GET", "/a", [this, frame](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><body style='margin:0;background:#f0f'><iframe src='" + frame +
                                "' style='position:fixed;left:0;top:0;width:50vw;height:100vh;border:0'></iframe>"
                                "<a href='" + other_url("/b") + "' style='position:fixed;left:50vw;top:0;width:50vw;"
                                "height:100vh'></a><script>" + kReportShown + "</script></body></html>");
  });
  open_on(site.base_url() + "/a");
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(nth_shown(site, 1, 60s)) << p.diagnostics();
  const auto window = window_of(p, "127.0.0.1");
  ASSERT_TRUE(window) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return test::window_painted(p.display(), window->id, 3); }, 30s));
  ASSERT_TRUE(test::click(p.display(), window->id, 300, 400));
  ASSERT_TRUE(frames.wait_for_request("GET", "/clicked", 30s)) << p.diagnostics();
  ASSERT_TRUE(test::click(p.display(), window->id, 900, 400));
  EXPECT_TRUE(test::eventually([&] { return resting_status_page(p.display(), window->id); }, 60s))
      << p.diagnostics();
  EXPECT_TRUE(other.requests("GET", "/b").empty()) << "the site was asked for despite its verdict";
}

// The first page, once allowed, is sent on by its server to a refused host:
// the window ends on the blocked page, not on the checking page it left.
TEST_F(SecureBrowserChecks, RedirectToARefusedHostAfterTheCheckingPageEndsOnTheBlockedPage) {
  tarsel_checks(Answer::Refuse, "127.0.0.1");
  site.route("GET", "/c", [](const fake::Request&) { return fake::Response::html("<!doctype html><p>c</p>"); });
  const std::string refused = site.base_url() + "/c";
  other.route("GET", "/r", [refused](const fake::Request&) {
    fake::Response r = fake::Response::empty(302);
    r.headers.emplace_back("Location", refused);
    return r;
  });
  open_on(other_url("/r"));
  RealProgram p(tarsel, {.signed_in = true});
  const auto window = window_of(p, "localhost");
  ASSERT_TRUE(window) << p.diagnostics();
  ASSERT_TRUE(other.wait_for_request("GET", "/r", 60s)) << p.diagnostics();
  EXPECT_TRUE(test::eventually([&] { return resting_status_page(p.display(), window->id); }, 60s))
      << p.diagnostics();
  EXPECT_TRUE(site.requests("GET", "/c").empty()) << "the refused host was asked for";
}

// A site sends its window to a new host every 50 ms while the Tarsel holds
// every check: the checks never take the threads that page commands need.
TEST_F(SecureBrowserChecks, PageNavigatingWithoutEndLeavesPageCommandsAnswered) {
  tarsel_checks(Answer::Allow);
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake::Fault held = fake::Fault::held(release);
  held.from_call = 2;  // the site's own check answers; every later one is held
  tarsel.server().fault("POST", "/api/v1/secure-browser/check", held);
  site.route("GET", "/a", [](const fake::Request&) {
    return fake::Response::html(
        "<!doctype html><html><body><script>var i = 0; setInterval(function () {"
        " location.href = 'http://h' + (i++) + '.invalid/'; }, 50);</script></body></html>");
  });
  auto go = std::make_shared<std::atomic<bool>>(false);
  tarsel.server().route("GET", "/go", [go](const fake::Request&) { return fake::Response::text(200, *go ? "y" : "n"); });
  open_on(site.base_url() + "/a", R"JS(
    (function wait() {
      fetch('/go').then(function (r) { return r.text(); }).then(function (t) {
        if (t !== 'y') return setTimeout(wait, 100);
        __SHELL__.core.invoke('save_local_copy', {nodeId: '!'}).then(
          function () { new Image().src = '/report/cmd?ok=1'; },
          function (e) { new Image().src = '/report/cmd?err=' + encodeURIComponent(String(e)); });
      }, function () { setTimeout(wait, 100); });
    })();)JS");
  RealProgram p(tarsel, {.signed_in = true});
  // Far more checks asked for than the blocking pool has threads, all held.
  EXPECT_TRUE(test::eventually([&] {
    return tarsel.server().requests("POST", "/api/v1/secure-browser/check").size() >= 24;
  }, 60s)) << p.diagnostics();
  *go = true;
  const auto answered = tarsel.server().wait_for_request("GET", "/report/cmd", 60s);
  *release = true;
  ASSERT_TRUE(answered) << "a page command got no answer while checks were held\n" << p.diagnostics();
  EXPECT_EQ(answered->query_param("err"), "invalid");
  EXPECT_EQ(site.requests("GET", "/a").size(), 1u);
}

// A host's listening socket as the network sees it: every TCP connection
// accepted, with its time, so a preconnect, a DNS-free TLS hello or a request
// all show. Over http it answers each request with a small green page; over
// https it closes at once: no certificate is needed to see the connection.
class WatchedHost {
 public:
  WatchedHost(bool serve) : serve_(serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind 127.0.0.2");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~WatchedHost() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(bool https, const std::string& path) const {
    return std::string(https ? "https" : "http") + "://127.0.0.2:" + std::to_string(port_) + path;
  }
  std::vector<Clock::time_point> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void run() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(Clock::now());
      }
      if (serve_) answer(c);
      ::close(c);
    }
  }
  static void answer(int c) {
    timeval limit{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string body = "<!doctype html><body style='margin:0;background:#0f0'>c</body>";
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }
  bool serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Clock::time_point> accepted_;
  std::thread thread_;
};

// Every way a navigation to the watched host starts.
enum class Kind {
  FirstPage,         // the window opens on it
  TopLink,           // the user clicks the top document's own link
  AddressField,      // the user types it into the window's own address field
  LinkAimedAtFrame,  // the user clicks a top link whose target is a frame
  FrameScript,       // a frame's script moves the frame there
  FormPost,          // the user submits the top document's POST form
  ScriptMove,        // the top document's script moves it there
  Redirect,          // the user clicks a link to the site, which redirects there
  RetargetedLink,    // the page's click handler aims the clicked link at a frame
  ClaimedField,      // the page's own field claims the address; Enter moves a frame
  // A new window: none is made, the address opens in this window once allowed.
  OpenFromClick,     // the page's click handler calls window.open
  OpenNoopener,      // the same with noopener
  OpenFromTimer,     // a timer the click handler set calls window.open
  OpenFromScript,    // the page's script calls window.open with no act of the user's
  BlankLink,         // the user clicks a link aimed at a new window
  BlankForm,         // the user submits a POST form aimed at a new window
};

bool opens_window(Kind k) {
  return k == Kind::OpenFromClick || k == Kind::OpenNoopener || k == Kind::OpenFromTimer || k == Kind::BlankLink ||
         k == Kind::BlankForm;
}

struct KindCase {
  Kind kind;
  bool https;
  Answer answer;
};

std::string kind_name(Kind k) {
  switch (k) {
    case Kind::FirstPage: return "FirstPage";
    case Kind::TopLink: return "TopLink";
    case Kind::AddressField: return "AddressField";
    case Kind::LinkAimedAtFrame: return "LinkAimedAtFrame";
    case Kind::FrameScript: return "FrameScript";
    case Kind::FormPost: return "FormPost";
    case Kind::ScriptMove: return "ScriptMove";
    case Kind::Redirect: return "Redirect";
    case Kind::RetargetedLink: return "RetargetedLink";
    case Kind::ClaimedField: return "ClaimedField";
    case Kind::OpenFromClick: return "OpenFromClick";
    case Kind::OpenNoopener: return "OpenNoopener";
    case Kind::OpenFromTimer: return "OpenFromTimer";
    case Kind::OpenFromScript: return "OpenFromScript";
    case Kind::BlankLink: return "BlankLink";
    case Kind::BlankForm: return "BlankForm";
  }
  return "?";
}

void PrintTo(const KindCase& c, std::ostream* os) { *os << kind_name(c.kind); }

class SecureBrowserHeldHosts : public SecureBrowserDriven, public ::testing::WithParamInterface<KindCase> {};

// However a navigation to a host starts, and whatever WebKit would do by
// itself to speed it up, the host hears nothing before its verdict: no
// connection while the check is held, one after it when allowed, none ever
// when refused. Where the page aims the navigation at a frame, or claims a
// typed address for itself, the site stays the window's document. A new
// window the user's act asks for opens in this one, the checking page
// standing for it meanwhile; window.open gives the page no window to script.
TEST_P(SecureBrowserHeldHosts, HostHearsNothingBeforeItsVerdict) {
  const auto& c = GetParam();
  WatchedHost watched(!c.https);
  const std::string target = watched.url(c.https, "/c");
  tarsel_checks(c.answer, "127.0.0.2");
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake::Fault held = fake::Fault::held(release);
  const std::size_t checks = c.kind == Kind::FirstPage ? 1 : 2;  // the site's own check answers first
  held.from_call = checks;
  tarsel.server().fault("POST", "/api/v1/secure-browser/check", held);
  site.route("GET", "/alive", [](const fake::Request&) { return fake::Response::empty(204); });
  site.route("GET", "/framed", [](const fake::Request&) { return fake::Response::empty(204); });
  site.route("POST", "/opened", [](const fake::Request&) { return fake::Response::empty(204); });
  site.route("GET", "/f", [target](const fake::Request& r) {
    const std::string go = r.query_param("go") ? "<script>setTimeout(function () { location.href = '" + target +
                                                     "'; }, 300);</script>"
                                               : "";
    return fake::Response::html("<!doctype html><html><body style='margin:0;background:#0f0'><img src='/framed'>" +
                                go + "</body></html>");
  });
  site.route("GET", "/r", [target](const fake::Request&) {
    fake::Response r = fake::Response::empty(302);
    r.headers.emplace_back("Location", target);
    return r;
  });
  const std::string half =
      "style='position:fixed;left:50vw;top:0;width:50vw;height:100vh;border:0;margin:0;padding:0;background:#f0f'";
  std::string right, script;
  switch (c.kind) {
    case Kind::TopLink: right = "<a href='" + target + "' " + half + "></a>"; break;
    case Kind::LinkAimedAtFrame: right = "<a href='" + target + "' target='f' " + half + "></a>"; break;
    case Kind::RetargetedLink:
      right = "<a href='" + target + "' onclick=\"this.target = 'f';\" " + half + "></a>";
      break;
    case Kind::ClaimedField:
      right = "<input id='i' data-zelvane-address='" + target + "' " + half + ">";
      script = "document.getElementById('i').addEventListener('keydown', function (e) {"
               " if (e.key === 'Enter') document.getElementsByName('f')[0].src = '" + target + "'; });";
      break;
    case Kind::FormPost:
      right = "<form method='post' action='" + target + "'><button " + half + "></button></form>";
      break;
    case Kind::ScriptMove: script = "setTimeout(function () { location.href = '" + target + "'; }, 500);"; break;
    case Kind::OpenFromClick:
    case Kind::OpenNoopener:
    case Kind::OpenFromTimer: {
      const std::string open = "opened(window.open('" + target + "'" +
                               (c.kind == Kind::OpenNoopener ? ", '_blank', 'noopener'" : "") + "));";
      const std::string handler =
          c.kind == Kind::OpenFromTimer ? "setTimeout(function () { " + open + " }, 200);" : open;
      right = "<div id='o' " + half + "></div>";
      script = "document.getElementById('o').addEventListener('click', function () { " + handler + " });";
      break;
    }
    case Kind::OpenFromScript: script = "setTimeout(function () { opened(window.open('" + target + "')); }, 300);"; break;
    case Kind::BlankLink: right = "<a href='" + target + "' target='_blank' " + half + "></a>"; break;
    case Kind::BlankForm:
      right = "<form method='post' action='" + target + "' target='_blank'><button " + half + "></button></form>";
      break;
    case Kind::Redirect: right = "<a href='/r' " + half + "></a>"; break;
    default: break;
  }
  const std::string frame = site.base_url() + (c.kind == Kind::FrameScript ? "/f?go=1" : "/f");
  const std::string body = "<body style='margin:0;background:#f0f'><iframe name='f' src='" + frame +
                           "' style='position:fixed;left:0;top:0;width:50vw;height:100vh;border:0'></iframe>" + right +
                           "<script>setInterval(function () { new Image().src = '/alive'; }, 100);"
                           "function opened(w) { navigator.sendBeacon('/opened?window=' + (w !== null)); }" + script +
                           "</script></body>";
  site.route("GET", "/a", [body](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><head><title>site</title></head>" + body + "</html>");
  });
  open_on(c.kind == Kind::FirstPage ? target : site.base_url() + "/a");
  RealProgram p(tarsel, {.signed_in = true});

  std::optional<test::XWindow> window;
  if (c.kind == Kind::FirstPage) {
    window = window_of(p, "127.0.0.2");
    ASSERT_TRUE(window) << p.diagnostics();
  } else {
    ASSERT_TRUE(site.wait_for_request("GET", "/framed", 60s)) << p.diagnostics();
    window = window_of(p, "127.0.0.1");
    ASSERT_TRUE(window) << p.diagnostics();
    ASSERT_TRUE(test::eventually([&] { return test::window_painted(p.display(), window->id, 3); }, 30s));
    switch (c.kind) {
      case Kind::AddressField: go_to_through_the_address_field(p, window->id, target); break;
      case Kind::ClaimedField:
        ASSERT_TRUE(test::click(p.display(), window->id, 900, 400));
        ASSERT_TRUE(test::send_keys(p.display(), window->id, {"Return"}));
        break;
      case Kind::FrameScript:
      case Kind::ScriptMove:
      case Kind::OpenFromScript: break;
      default: ASSERT_TRUE(test::click(p.display(), window->id, 900, 400));
    }
  }
  const bool window_open = opens_window(c.kind) && c.kind != Kind::BlankLink && c.kind != Kind::BlankForm;
  if (window_open || c.kind == Kind::OpenFromScript) {
    const auto opened = site.wait_for_request("POST", "/opened", 60s);
    ASSERT_TRUE(opened) << p.diagnostics();
    EXPECT_EQ(opened->query_param("window"), "false") << "the page got a window to script";
  }
  if (c.kind == Kind::OpenFromScript) {
    // WebKit turns it away before the program hears of it: nothing is
    // checked, nothing reached, and the site stays.
    std::this_thread::sleep_for(1500ms);  // the span a connection would show in, not a wait for something
    EXPECT_EQ(tarsel.server().requests("POST", "/api/v1/secure-browser/check").size(), 1u);
    EXPECT_TRUE(watched.accepted().empty()) << "the host was contacted";
    EXPECT_TRUE(site_alive_after(last_sequence(site), 3)) << "the site was replaced\n" << p.diagnostics();
    EXPECT_TRUE(test::eventually([&] { return has_magenta(p.display(), window->id); }, 60s)) << p.diagnostics();
    return;
  }
  ASSERT_TRUE(test::eventually([&] {
    return tarsel.server().requests("POST", "/api/v1/secure-browser/check").size() >= checks;
  }, 60s)) << p.diagnostics();
  if (opens_window(c.kind)) {
    // The checking page stands in the site's place, the title naming the host.
    EXPECT_TRUE(test::eventually([&] { return !has_magenta(p.display(), window->id); }, 60s)) << p.diagnostics();
    EXPECT_TRUE(p.wait_window_if([](const std::string& t) { return t.ends_with(" — 127.0.0.2"); }, 60s))
        << p.diagnostics();
  }
  // The span in which a connection ahead of the verdict would show (WebKit's
  // preconnect came within 0.35 s of the click), not a wait for something.
  std::this_thread::sleep_for(1500ms);
  const auto released = Clock::now();
  *release = true;

  const bool site_stays = c.kind == Kind::LinkAimedAtFrame || c.kind == Kind::FrameScript ||
                          c.kind == Kind::RetargetedLink || c.kind == Kind::ClaimedField;
  if (c.answer == Answer::Allow) {
    ASSERT_TRUE(test::eventually([&] { return !watched.accepted().empty(); }, 60s))
        << "the allowed host was never reached\n" << p.diagnostics();
    for (const auto at : watched.accepted()) EXPECT_GE(at, released) << "the host was contacted before its verdict";
  } else {
    const bool blocked_page = c.kind == Kind::FirstPage || c.kind == Kind::TopLink ||
                              c.kind == Kind::AddressField || c.kind == Kind::FormPost || opens_window(c.kind);
    if (blocked_page) {
      EXPECT_TRUE(test::eventually([&] { return resting_status_page(p.display(), window->id); }, 60s))
          << p.diagnostics();
    } else {
      std::this_thread::sleep_for(1s);  // as above: the span a late connection would show in
    }
    EXPECT_TRUE(watched.accepted().empty()) << "the refused host was contacted";
  }
  if (site_stays) {
    // The site is still the window's document, on magenta, and beats on.
    EXPECT_TRUE(site_alive_after(last_sequence(site), 3)) << "the site was replaced\n" << p.diagnostics();
    EXPECT_TRUE(test::eventually([&] { return has_magenta(p.display(), window->id); }, 60s)) << p.diagnostics();
    EXPECT_EQ(site.requests("GET", "/a").size(), 1u);
  }
}

std::string kind_case_name(const ::testing::TestParamInfo<KindCase>& p) {
  return kind_name(p.param.kind) + (p.param.https ? "Https" : "Http") +
         (p.param.answer == Answer::Allow ? "Allowed" : "Refused");
}

std::vector<KindCase> every_kind() {
  std::vector<KindCase> out;
  for (Kind k : {Kind::FirstPage, Kind::TopLink, Kind::AddressField, Kind::LinkAimedAtFrame, Kind::FrameScript,
                 Kind::FormPost, Kind::ScriptMove, Kind::Redirect}) {
    for (bool https : {false, true}) {
      for (Answer a : {Answer::Allow, Answer::Refuse}) out.push_back(KindCase{k, https, a});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecureBrowserHeldHosts, ::testing::ValuesIn(every_kind()), kind_case_name);

// The page's own handlers cannot steer where the user's act lands: over
// http, since the scheme changes nothing here.
INSTANTIATE_TEST_SUITE_P(Steered, SecureBrowserHeldHosts,
                         ::testing::Values(KindCase{Kind::RetargetedLink, false, Answer::Allow},
                                           KindCase{Kind::RetargetedLink, false, Answer::Refuse},
                                           KindCase{Kind::ClaimedField, false, Answer::Allow},
                                           KindCase{Kind::ClaimedField, false, Answer::Refuse}),
                         kind_case_name);

// Whatever asks for a new window: over http, as above.
// noopener and the form take the same way as the others once asked, so one
// verdict each; a script with no act of the user's gets no verdict at all.
INSTANTIATE_TEST_SUITE_P(NewWindows, SecureBrowserHeldHosts,
                         ::testing::Values(KindCase{Kind::OpenFromClick, false, Answer::Allow},
                                           KindCase{Kind::OpenFromClick, false, Answer::Refuse},
                                           KindCase{Kind::OpenFromTimer, false, Answer::Allow},
                                           KindCase{Kind::OpenFromTimer, false, Answer::Refuse},
                                           KindCase{Kind::BlankLink, false, Answer::Allow},
                                           KindCase{Kind::BlankLink, false, Answer::Refuse},
                                           KindCase{Kind::OpenNoopener, false, Answer::Allow},
                                           KindCase{Kind::BlankForm, false, Answer::Allow},
                                           KindCase{Kind::OpenFromScript, false, Answer::Refuse}),
                         kind_case_name);

struct HistoryCase {
  const char* name;
  bool back_allowed;  // Back to an allowed host, then Forward to a refused one; else the other way round
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class SecureBrowserHistory : public SecureBrowserDriven, public ::testing::WithParamInterface<HistoryCase> {
 protected:
  bool has_green(const std::string& display, unsigned long window) {
    const auto pixels = capture(display, window);
    return pixels && std::find(pixels->begin(), pixels->end(), 0x00ff00UL) != pixels->end();
  }
  std::size_t checks() { return tarsel.server().requests("POST", "/api/v1/secure-browser/check").size(); }
  // Holds every check from now on until the returned flag is set.
  std::shared_ptr<std::atomic<bool>> hold_checks() {
    auto release = std::make_shared<std::atomic<bool>>(false);
    tarsel.server().fault("POST", "/api/v1/secure-browser/check", fake::Fault::held(release));
    return release;
  }
};

// The toolbar's Back and Forward once the verdicts have expired: while the
// check runs the title says so; allowed, the page comes back; refused, the
// blocked page follows the page the user was on, and "Go back" returns there.
// Site A is 127.0.0.1, site B the watched host.
TEST_P(SecureBrowserHistory, ToolbarStepsWaitForTheirVerdict) {
  const auto& c = GetParam();
  WatchedHost b(true);
  auto refuse_a = std::make_shared<std::atomic<bool>>(false);
  auto refuse_b = std::make_shared<std::atomic<bool>>(false);
  tarsel.server().route("POST", "/api/v1/secure-browser/check", [refuse_a, refuse_b](const fake::Request& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    const auto url = body.is_object() && body["url"].is_string() ? body["url"].get<std::string>() : "";
    const bool refused = url.find("://127.0.0.2:") != std::string::npos ? *refuse_b : *refuse_a;
    return fake::Response::json(200, refused ? R"({"action":"deny","reason":"test"})" : R"({"action":"allow"})");
  });
  const std::string to_b = b.url(false, "/b");
  site.route("GET", "/a", [to_b](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><head><title>site</title></head>"
                                "<body style='margin:0;background:#f0f'><a href='" + to_b +
                                "' style='display:block;width:100vw;height:100vh'></a><script>" + kReportShown +
                                "</script></body></html>");
  });
  open_on(site.base_url() + "/a");
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(nth_shown(site, 1, 60s)) << p.diagnostics();
  const auto window = window_of(p, "127.0.0.1");
  ASSERT_TRUE(window) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return test::window_painted(p.display(), window->id, 3); }, 30s));
  ASSERT_TRUE(test::click(p.display(), window->id, 600, 400));
  ASSERT_TRUE(test::eventually([&] { return has_green(p.display(), window->id); }, 60s)) << p.diagnostics();
  std::size_t shown = 1;
  if (!c.back_allowed) {
    // Back to A while its verdict is fresh: B lies ahead.
    press_toolbar(p, window->id, 0);
    ASSERT_TRUE(nth_shown(site, ++shown, 60s)) << p.diagnostics();
  }
  // Both verdicts expire (they are kept for 60 s): the next steps need new checks.
  std::this_thread::sleep_for(61s);
  (c.back_allowed ? *refuse_b : *refuse_a) = true;
  const std::string allowed = c.back_allowed ? "127.0.0.1" : "127.0.0.2";
  const std::string refused = c.back_allowed ? "127.0.0.2" : "127.0.0.1";
  auto checking = [&](const std::string& host) {
    return p.wait_window_if([host](const std::string& t) { return t.starts_with("Checking access… — " + host); }, 60s);
  };

  // The step to the allowed host waits for its verdict, saying so.
  auto release = hold_checks();
  std::size_t before = checks();
  std::size_t reached = b.accepted().size();
  press_toolbar(p, window->id, c.back_allowed ? 0 : 1);
  ASSERT_TRUE(test::eventually([&] { return checks() > before; }, 60s)) << p.diagnostics();
  EXPECT_TRUE(checking(allowed)) << p.diagnostics();
  *release = true;
  if (c.back_allowed) {
    ASSERT_TRUE(nth_shown(site, ++shown, 60s)) << p.diagnostics();
  } else {
    ASSERT_TRUE(test::eventually([&] { return has_green(p.display(), window->id); }, 60s)) << p.diagnostics();
  }
  EXPECT_TRUE(p.wait_window_if([allowed](const std::string& t) { return t.ends_with(" — " + allowed); }, 60s));

  // The step to the refused host waits too, then shows the blocked page.
  release = hold_checks();
  before = checks();
  reached = b.accepted().size();
  const std::size_t asked = site.requests("GET", "/a").size();
  press_toolbar(p, window->id, c.back_allowed ? 1 : 0);
  ASSERT_TRUE(test::eventually([&] { return checks() > before; }, 60s)) << p.diagnostics();
  EXPECT_TRUE(checking(refused)) << p.diagnostics();
  *release = true;
  EXPECT_TRUE(test::eventually([&] { return resting_status_page(p.display(), window->id); }, 60s))
      << p.diagnostics();
  EXPECT_EQ(b.accepted().size(), reached) << "the refused host was contacted";
  EXPECT_EQ(site.requests("GET", "/a").size(), asked) << "the refused host was asked for";
  // "Go back", the blocked page's first control, returns to the page the user was on.
  ASSERT_TRUE(test::send_keys(p.display(), window->id, {"Tab", "Return"}));
  if (c.back_allowed) {
    EXPECT_TRUE(nth_shown(site, ++shown, 60s)) << "no way back to A\n" << p.diagnostics();
  } else {
    EXPECT_TRUE(test::eventually([&] { return has_green(p.display(), window->id); }, 60s))
        << "no way back to B\n" << p.diagnostics();
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, SecureBrowserHistory,
                         ::testing::Values(HistoryCase{"BackAllowedForwardRefused", true},
                                           HistoryCase{"ForwardAllowedBackRefused", false}),
                         [](const ::testing::TestParamInfo<HistoryCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zelvane
