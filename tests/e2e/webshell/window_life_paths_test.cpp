// What a user expects of windows whatever happens to them, through the real
// program: a cookie lasts through a quit and a start, and through the end of
// WebKit's network process (the Tarsel window's, a secure-browser window's;
// a private window's does not outlive its run); a window whose web process is
// ended from outside shows its page again, once a minute at most; windows
// destroyed by another X client are closed windows and the program goes on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "child_processes.hpp"
#include "real_program.hpp"
#include "support/x11_windows.hpp"

namespace zelvane::window_life {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RealProgram;

// Ends them as another program or the kernel's OOM killer would.
bool kill_all(const std::vector<test::ChildProcess>& processes) {
  for (const auto& p : processes) ::kill(p.pid, SIGKILL);
  return !processes.empty();
}

std::string log_text(RealProgram& p) {
  return core::read_file(p.data_dir() / "logs" / "desktop.log").value_or("");
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class WindowLife : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    for (auto* server : {&tarsel.server(), &site}) {
      server->route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    }
    tarsel.server().route("POST", "/api/v1/secure-browser/check",
                          [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  }
  // The Tarsel page's script that opens a secure-browser window on the site.
  std::string open_site(const std::string& path, bool private_mode) const {
    return "__SHELL__.core.invoke('secure_browser_open', {args: {url: '" + site.base_url() + path + "'" +
           (private_mode ? ", dlp: {privateMode: true}" : "") + "}});";
  }
  static bool site_window(const std::string& title) { return title.ends_with(" — 127.0.0.1"); }

  fake::FakeTarsel tarsel;
  fake::Server site;
};

// ---------------------------------------------------------------- cookies

enum class CookieIn { TarselWindow, SecureBrowserWindow, PrivateWindow };
struct CookieCase {
  const char* name;
  CookieIn in;
  bool kept;
};

const CookieCase kCookieCases[] = {
    {"TarselWindow", CookieIn::TarselWindow, true},
    {"SecureBrowserWindow", CookieIn::SecureBrowserWindow, true},
    {"PrivateWindow", CookieIn::PrivateWindow, false},
};

class Cookies : public WindowLife, public ::testing::WithParamInterface<CookieCase> {};

// A page sets a cookie for a day, then asks for /report/poll twice a second;
// what the requests carry tells whether the cookie is still there.
constexpr const char* kSetsCookie = R"HTML(<script>
if (document.cookie.indexOf('kept=') < 0) document.cookie = 'kept=VALUE; max-age=86400; path=/';
setInterval(function () { new Image().src = '/report/poll?' + Date.now(); }, 500);
</script>)HTML";

bool carries(const fake::Request& r, const std::string& cookie) {
  return r.header("Cookie").value_or("").find(cookie) != std::string::npos;
}

TEST_P(Cookies, ACookieForADayLastsThroughAQuitAndAStartExceptAPrivateWindows) {
  const CookieIn in = GetParam().in;
  const std::string value = std::string("v-") + GetParam().name;
  std::string page = kSetsCookie;
  page.replace(page.find("VALUE"), 5, value);
  const std::string cookie = "kept=" + value;
  fake::Server& pages = in == CookieIn::TarselWindow ? tarsel.server() : site;
  pages.route("GET", "/page", [page](const fake::Request&) { return test::tarsel_page(page); });
  const std::string activity = in == CookieIn::TarselWindow
                                   ? page
                                   : "<script>" + open_site("/page", in == CookieIn::PrivateWindow) + "</script>";
  tarsel.server().route("GET", "/activity", [activity](const fake::Request&) { return test::tarsel_page(activity); });
  const auto polls_since = [&](std::size_t from, bool with_cookie) {
    const auto polls = pages.requests("GET", "/report/poll");
    for (std::size_t i = from; i < polls.size(); ++i) {
      if (carries(polls[i], cookie) == with_cookie) return true;
    }
    return false;
  };

  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(test::eventually([&] { return polls_since(0, true); }, 90s)) << "the cookie was never set\n"
                                                                            << p.diagnostics();
  if (in != CookieIn::PrivateWindow) {
    // Only the user can read the file: cookies are sessions.
    const fs::path data = in == CookieIn::TarselWindow ? p.home() / "data" / "zelvane-tarsel"
                                                       : p.data_dir() / "secure-browser";
    struct stat folder {}, file {};
    ASSERT_EQ(::stat((data / "cookies").c_str(), &folder), 0) << "no cookie folder in " << data;
    ASSERT_EQ(::stat((data / "cookies" / "cookies.sqlite").c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
  }

  // WebKit's network process ends (a crash, a bound, another program): the
  // next one still sends the cookie.
  const std::size_t before_kill = pages.requests("GET", "/report/poll").size();
  ASSERT_TRUE(kill_all(test::children_named(p.app().pid(), "WebKitNetworkPr"))) << "no network process";
  EXPECT_TRUE(test::eventually([&] { return pages.requests("GET", "/report/poll").size() > before_kill + 2; }, 60s))
      << p.diagnostics();
  if (GetParam().kept) {
    EXPECT_FALSE(polls_since(before_kill + 2, false)) << "the cookie went with the process";
  }

  const std::size_t before_restart = pages.requests("GET", "/page").size() + pages.requests("GET", "/activity").size();
  p.restart();
  ASSERT_TRUE(test::eventually(
      [&] { return pages.requests("GET", "/page").size() + pages.requests("GET", "/activity").size() > before_restart; },
      90s))
      << p.diagnostics();
  const auto first = in == CookieIn::TarselWindow ? pages.requests("GET", "/activity").back()
                                                  : pages.requests("GET", "/page").back();
  EXPECT_EQ(carries(first, cookie), GetParam().kept) << "Cookie: " << first.header("Cookie").value_or("(none)");

  // A private window's cookie was never written anywhere under the home.
  if (!GetParam().kept) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(p.home(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec) || it->file_size(fec) > (64u << 20)) continue;
      const auto bytes = core::read_file(it->path()).value_or("");
      EXPECT_EQ(bytes.find(value), std::string::npos) << it->path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WindowLife, Cookies, ::testing::ValuesIn(kCookieCases),
                         [](const auto& c) { return std::string(c.param.name); });

// A site that stores cookies without end loses them; another site of the
// same context keeps its own.
TEST_F(WindowLife, ASiteStoringCookiesWithoutEndLosesThemAndAnotherSiteKeepsItsOwn) {
  fake::Server flood_site;
  // 320 cookies of 60,000 bytes for a day: 18 MiB, past the bound, in
  // batches (WebKit sets no size bound of a cookie's own; many small ones
  // take WebKit minutes to store, one by one).
  constexpr const char* kFlood = R"HTML(<script>
var n = 0, filler = new Array(60001).join('x');
function batch() {
  for (var i = 0; i < 20 && n < 320; ++i, ++n) document.cookie = 'f' + n + '=' + filler + '; max-age=86400; path=/';
  if (n < 320) return setTimeout(batch, 0);
  setInterval(function () { new Image().src = '/report/after?' + Date.now(); }, 500);
}
batch();
</script>)HTML";
  flood_site.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  flood_site.route("GET", "/flood", [](const fake::Request&) { return test::tarsel_page(kFlood); });
  std::string keeps = kSetsCookie;
  keeps.replace(keeps.find("VALUE"), 5, "mine");
  site.route("GET", "/page", [keeps](const fake::Request&) { return test::tarsel_page(keeps); });
  // The other site on another host name of this machine: another site.
  const std::string flood_url = "http://localhost:" + std::to_string(flood_site.port()) + "/flood";
  const std::string opens = "<script>" + open_site("/page", false) +
                            "setTimeout(function () { __SHELL__.core.invoke('secure_browser_open', {args: {url: '" +
                            flood_url + "'}}); }, 1500);</script>";
  tarsel.server().route("GET", "/activity", [opens](const fake::Request&) { return test::tarsel_page(opens); });

  RealProgram p(tarsel, {.signed_in = true});
  // Once the program has counted, the flooding site's requests carry none
  // of its flood (before, they carry all of it, more than a server takes),
  // and the other site's still carry its cookie.
  const auto flood_gone = [&] {
    for (const auto& r : flood_site.requests("GET", "/report/after"))
      if (r.header("Cookie").value_or("").size() < 2048) return true;
    return false;
  };
  ASSERT_TRUE(test::eventually(flood_gone, 240s)) << p.diagnostics();
  const std::size_t polls = site.requests("GET", "/report/poll").size();
  ASSERT_TRUE(test::eventually([&] { return site.requests("GET", "/report/poll").size() > polls; }, 30s));
  EXPECT_TRUE(carries(site.requests("GET", "/report/poll").back(), "kept=mine")) << p.diagnostics();
  EXPECT_NE(log_text(p).find("çerezleri sınırı aştı"), std::string::npos);
}

// ---------------------------------------------------------- web processes

// On its own at most once a minute; a page held back by that comes back at
// once when the user shows the window, and on its own once the minute has
// passed: never left showing the last picture of a page that is gone.
TEST_F(WindowLife, AWindowWhoseWebProcessEndsShowsItsPageAgainOnceAMinuteAndWhenShown) {
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return test::tarsel_page("<script>new Image().src = '/report/shown';</script>");
  });
  RealProgram p(tarsel, {.signed_in = true});
  const auto shown = [&] { return tarsel.server().requests("GET", "/report/shown").size(); };
  ASSERT_TRUE(test::eventually([&] { return shown() == 1; }, 90s)) << p.diagnostics();

  const auto first_kill = std::chrono::steady_clock::now();
  ASSERT_TRUE(kill_all(test::children_named(p.app().pid(), "WebKitWebProces"))) << "no web process";
  ASSERT_TRUE(test::eventually([&] { return shown() == 2; }, 60s)) << "the page was not shown again\n"
                                                                  << p.diagnostics();
  if (std::chrono::steady_clock::now() - first_kill > 45s) {
    GTEST_SKIP() << "the machine took most of the minute to show the page again; the second end would not fall "
                    "within it";
  }
  ASSERT_TRUE(test::eventually([&] { return kill_all(test::children_named(p.app().pid(), "WebKitWebProces")); }, 10s));
  const std::string held = "dakika dolunca ya da pencere gösterilince";
  ASSERT_TRUE(test::eventually([&] { return log_text(p).find(held) != std::string::npos; }, 30s))
      << p.diagnostics();
  EXPECT_EQ(shown(), 2u) << "reloaded twice within a minute";
  EXPECT_EQ(occurrences(log_text(p), held), 1u);

  // The user shows the window from the tray: back at once.
  const auto show = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.menu().click(test::label("show"))) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return shown() == 3; }, 30s)) << "the shown window stayed dead\n"
                                                                  << p.diagnostics();
  // Ended again within the minute of that: held, and back once it has passed.
  ASSERT_TRUE(test::eventually([&] { return kill_all(test::children_named(p.app().pid(), "WebKitWebProces")); }, 10s));
  EXPECT_TRUE(test::eventually([&] { return shown() == 4; }, 120s)) << "left dead past the minute\n"
                                                                   << p.diagnostics();
  EXPECT_GE(std::chrono::steady_clock::now() - show, 59s) << "reloaded within the minute on its own";
  EXPECT_FALSE(p.app().wait(0ms).has_value()) << "the program ended";
}

// ------------------------------------------------ windows destroyed outside

TEST_F(WindowLife, WindowsDestroyedByAnotherProgramAreClosedAndTheProgramGoesOn) {
  // The Tarsel page takes its orders from /cmd: "sb" opens a secure-browser
  // window, "extra" an extra Tarsel window; each answer is reported.
  auto orders = std::make_shared<std::pair<std::mutex, std::deque<std::string>>>();
  tarsel.server().route("GET", "/cmd", [orders](const fake::Request&) {
    std::lock_guard lock(orders->first);
    std::string next = orders->second.empty() ? "none" : orders->second.front();
    if (!orders->second.empty()) orders->second.pop_front();
    return fake::with_no_store(fake::Response::text(200, next));
  });
  // Pages that draw a new frame each time they can: the window is painting
  // when it is destroyed, and a paint sent after that fails on the server.
  const std::string drawing =
      "<p id=t></p><script>(function f() { t.textContent = performance.now(); requestAnimationFrame(f); })();</script>";
  for (auto [server, path] : {std::pair{&site, "/page"}, std::pair{&tarsel.server(), "/extra"}}) {
    server->route("GET", path, [drawing](const fake::Request&) { return test::tarsel_page(drawing); });
  }
  const std::string script = R"JS(
function report(what, ok) { new Image().src = '/report/' + what + '?ok=' + ok; }
function run(cmd) {
  if (cmd === 'sb') return __SHELL__.core.invoke('secure_browser_open', {args: {url: 'SITE/page'}});
  if (cmd === 'extra') return __SHELL__.core.invoke('open_window', {path: '/extra'});
  return null;
}
(function poll() {
  fetch('/cmd').then(function (r) { return r.text(); }).then(function (cmd) {
    var done = run(cmd);
    if (done) done.then(function () { report(cmd, 1); }, function (e) { report(cmd, encodeURIComponent(String(e))); });
    setTimeout(poll, 200);
  }, function () { setTimeout(poll, 200); });
})();
)JS";
  std::string page = script;
  page.replace(page.find("SITE"), 4, site.base_url());
  tarsel.server().route("GET", "/activity", [page](const fake::Request&) {
    return test::tarsel_page("<script>" + page + "</script>");
  });
  const auto order = [&](const std::string& cmd) {
    std::lock_guard lock(orders->first);
    orders->second.push_back(cmd);
  };
  // Orders one window until the page's command opens it: windows nobody
  // clicked for come at a pace, and a refusal is tried again a moment later.
  const auto open_one = [&](const std::string& cmd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::size_t before = tarsel.server().requests("GET", "/report/" + cmd).size();
      order(cmd);
      if (!test::eventually([&] { return tarsel.server().requests("GET", "/report/" + cmd).size() > before; }, 60s)) {
        return false;
      }
      if (tarsel.server().requests("GET", "/report/" + cmd).back().query_param("ok") == "1") return true;
      test::eventually([] { return false; }, 1500ms);  // the pace's next turn
    }
    return false;
  };

  RealProgram p(tarsel, {.signed_in = true});
  const auto main = p.wait_window(test::kProductName, 90s);
  ASSERT_TRUE(main) << p.diagnostics();
  ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/cmd", 90s)) << p.diagnostics();
  const std::size_t errors_before = occurrences(log_text(p), " ERROR ");

  // One more than the secure browser's cap of 16 open windows, which the
  // last would pass were destroyed windows not let go as closed ones are;
  // each destroyed while its page may still be drawing.
  constexpr std::size_t kSiteWindows = 17;
  for (std::size_t i = 1; i <= kSiteWindows; ++i) {
    ASSERT_TRUE(open_one("sb")) << p.diagnostics();
    const auto window = p.wait_window_if(site_window, 60s);
    ASSERT_TRUE(window) << "window " << i << "\n" << p.diagnostics();
    ASSERT_TRUE(test::destroy_window(p.display(), window->id));
    ASSERT_TRUE(p.wait_window_gone(window->name, 30s)) << p.diagnostics();
  }
  ASSERT_TRUE(open_one("extra")) << p.diagnostics();
  std::optional<test::XWindow> extra;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& w : test::visible_windows(p.display(), p.app().pid()))
      if (w.name == test::kProductName && w.id != main->id) extra = w;
    return extra.has_value();
  }, 60s)) << p.diagnostics();
  ASSERT_TRUE(test::destroy_window(p.display(), extra->id));
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& w : test::visible_windows(p.display(), p.app().pid()))
      if (w.id == extra->id) return false;
    return true;
  }, 30s));

  // The program goes on and answers: another window opens.
  ASSERT_TRUE(open_one("sb")) << p.diagnostics();
  EXPECT_TRUE(p.wait_window_if(site_window, 60s)) << p.diagnostics();
  EXPECT_FALSE(p.app().wait(0ms).has_value()) << "the program ended\n" << p.diagnostics();
  // Nothing logged as an error since the first window: GLib's assertions
  // and GDK's X errors are logged as errors.
  const std::string log = log_text(p);
  EXPECT_EQ(occurrences(log, " ERROR "), errors_before) << log;
  EXPECT_EQ(p.app().output().find("X Window System error"), std::string::npos) << p.app().output();
}

}  // namespace
}  // namespace zelvane::window_life
