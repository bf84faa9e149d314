// The secure browser as the Tarsel page drives the real program: a window
// opened with gateway credentials loads its page through the relay from the
// fake gateway, and the page finds copying, printing and downloading refused.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/time.hpp"
#include "core/url.hpp"
#include "fake_tarsel/fake_gateway.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/x11_windows.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using test::RealProgram;

// The protected site checks its own restrictions and reports them through
// the gateway, then asks for a download.
constexpr const char* kProtectedPage = R"HTML(<!doctype html><html><head><title>protected</title></head><body>
<p id="text">confidential words</p><a id="dl" href="/download.bin">download</a>
<script>
function blocked(target, ev) { target.dispatchEvent(ev); return ev.defaultPrevented; }
var r = {
  shell: typeof window.__SHELL__,
  bridge: typeof window.__zelvaneBridge,
  copy: blocked(document.getElementById('text'), new Event('copy', {bubbles: true, cancelable: true})),
  paste: blocked(document.body, new Event('paste', {bubbles: true, cancelable: true})),
  printKey: blocked(document.body, new KeyboardEvent('keydown', {key: 'p', ctrlKey: true, bubbles: true, cancelable: true})),
  clipboard: typeof navigator.clipboard
};
window.print();
new Image().src = '/report?r=' + encodeURIComponent(JSON.stringify(r));
setTimeout(function () { document.getElementById('dl').click(); }, 50);
</script></body></html>)HTML";

TEST(SecureBrowserPaths, TarselPageOpensAGatewayWindowWhoseRestrictionsHold) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
  fake::FakeTarsel tarsel;
  fake::FakeGateway gateway({.page_html = kProtectedPage});
  tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  tarsel.server().route("POST", "/api/v1/secure-browser/check",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"action":"gateway"})"); });
  const auto expires = core::format_rfc3339_utc(core::system_clock().now() + std::chrono::hours(1));
  const std::string open_script =
      "__SHELL__.core.invoke('secure_browser_open', {args: {url: 'http://protected.example/page', "
      "gateway: {proxyUrl: '" + gateway.url() + "', username: 'gw-user', password: 'gw-pass', expiresAt: '" +
      expires + "'}, dlp: {disableClipboard: true, disablePrint: true, blockDownloads: true}}})"
      ".then(function () { new Image().src = '/report/open?ok=1'; },"
      "      function (e) { new Image().src = '/report/open?err=' + encodeURIComponent(String(e)); });";
  tarsel.server().route("GET", "/activity", [open_script](const fake::Request&) {
    return fake::Response::html("<!doctype html><html><head><title>Tarsel</title></head><body><script>" +
                                open_script + "</script></body></html>");
  });

  RealProgram p(tarsel, {.signed_in = true});
  const auto opened = tarsel.server().wait_for_request("GET", "/report/open", 60s);
  ASSERT_TRUE(opened) << p.diagnostics();
  ASSERT_EQ(opened->query_param("ok"), "1") << opened->query_param("err").value_or("");
  ASSERT_TRUE(p.wait_window_if([](const std::string& t) { return t.ends_with(" — protected.example"); }))
      << p.diagnostics();

  // The page came through the relay, carrying the gateway's credentials.
  std::string report;
  std::vector<std::string> heads;
  ASSERT_TRUE(test::eventually([&] {
    heads = gateway.heads();
    for (const auto& h : heads) {
      if (h.starts_with("GET http://protected.example/report?")) report = h;
    }
    return !report.empty();
  }, 60s)) << p.diagnostics();
  EXPECT_TRUE(heads.front().starts_with("GET http://protected.example/page HTTP/1.1\r\n")) << heads.front();
  EXPECT_NE(heads.front().find("Proxy-Authorization: Basic Z3ctdXNlcjpndy1wYXNz\r\n"), std::string::npos);
  const auto line = report.substr(0, report.find(' ', 4));
  const auto query = line.substr(line.find("?r=") + 3);
  const auto pairs = core::parse_form_urlencoded("r=" + query);
  ASSERT_FALSE(pairs.empty());
  const auto r = nlohmann::json::parse(pairs.front().second, nullptr, false);
  EXPECT_EQ(r["shell"], "undefined");
  EXPECT_EQ(r["bridge"], "undefined");
  EXPECT_EQ(r["copy"], true);
  EXPECT_EQ(r["paste"], true);
  EXPECT_EQ(r["printKey"], true);
  EXPECT_EQ(r["clipboard"], "undefined");

  // The download was asked for and never written anywhere in the home folder.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& h : gateway.heads()) {
      if (h.starts_with("GET http://protected.example/download.bin")) return true;
    }
    return false;
  }, 30s));
  const auto home = p.config_dir().parent_path().parent_path();
  test::eventually([] { return false; }, 1s);  // a refused download leaves nothing to wait for
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    EXPECT_NE(entry.path().filename(), "secret.bin") << entry.path();
  }
}

// A window without a gateway on a site of its own (the site page runs
// `script`), opened by the Tarsel page with a one-minute lock.
class SecureBrowserLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    tarsel.server().route("POST", "/api/v1/secure-browser/check",
                          [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  }
  void open_site(const std::string& script) {
    site.route("GET", "/page", [script](const fake::Request&) {
      return fake::Response::html("<!doctype html><html><head><title>protected</title></head><body><script>" +
                                  script + "</script></body></html>");
    });
    const std::string open_script = "__SHELL__.core.invoke('secure_browser_open', {args: {url: '" + site.base_url() +
                                    "/page', dlp: {sessionTimeoutMin: 1}}})"
                                    ".then(function () { new Image().src = '/report/open?ok=1'; },"
                                    "      function (e) { new Image().src = '/report/open?err=' + "
                                    "encodeURIComponent(String(e)); });";
    tarsel.server().route("GET", "/activity", [open_script](const fake::Request&) {
      return fake::Response::html("<!doctype html><html><head><title>Tarsel</title></head><body><script>" +
                                  open_script + "</script></body></html>");
    });
  }
  static bool site_window(const std::string& title) { return title.ends_with(" — 127.0.0.1"); }

  fake::FakeTarsel tarsel;
  fake::Server site;
};

// While the Tarsel holds the check, the window shows the checking page and
// the site's request waits; once allowed, the site loads in its place.
TEST_F(SecureBrowserLock, DirectWindowShowsTheCheckingPageWhileTheCheckIsHeldThenTheSite) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  tarsel.server().fault("POST", "/api/v1/secure-browser/check", fake::Fault::held(release));
  open_site("new Image().src = '/shown?history=' + history.length;");
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(tarsel.server().wait_for_request("POST", "/api/v1/secure-browser/check", 60s)) << p.diagnostics();
  const auto window = p.wait_window_if(site_window, 30s);
  ASSERT_TRUE(window) << p.diagnostics();
  // A blank window has a colour or two; the checking page its text and spinner.
  EXPECT_TRUE(test::eventually([&] { return test::window_painted(p.display(), window->id); }, 30s))
      << "nothing shown while the check runs";
  EXPECT_TRUE(site.requests("GET", "/page").empty()) << "the site was asked for before its verdict";

  *release = true;
  const auto shown = site.wait_for_request("GET", "/shown", 30s);
  ASSERT_TRUE(shown) << p.diagnostics();
  // The site took the checking page's place: Back never returns to a check that is over.
  EXPECT_EQ(shown->query_param("history"), "1");
  EXPECT_EQ(site.requests("GET", "/page").size(), 1u);
  EXPECT_EQ(tarsel.server().requests("POST", "/api/v1/secure-browser/check").size(), 1u);
}

TEST_F(SecureBrowserLock, PageThatLoadsTheLockPageClosesItsWindowAndIsNotFetchedAgain) {
  // The page locks itself once the test has seen its window.
  auto go = std::make_shared<std::atomic<bool>>(false);
  site.route("GET", "/go", [go](const fake::Request&) { return fake::Response::text(200, *go ? "yes" : "no"); });
  open_site(R"JS((function wait() {
  fetch('/go').then(function (r) { return r.text(); }).then(function (t) {
    if (t === 'yes') location.replace('app://localhost/sb.html?state=locked&host=&reason=timeout');
    else setTimeout(wait, 100);
  }, function () { setTimeout(wait, 100); });
})();)JS");
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(site.wait_for_request("GET", "/page", 60s)) << p.diagnostics();
  const auto window = p.wait_window_if(site_window, 30s);
  ASSERT_TRUE(window) << p.diagnostics();
  *go = true;
  EXPECT_TRUE(p.wait_window_gone(window->name, 30s)) << p.diagnostics();
  test::eventually([] { return false; }, 3s);  // nothing to wait for: a reload would come within this
  EXPECT_EQ(site.requests("GET", "/page").size(), 1u);
}

// Slow by nature: the lock strikes on the first 15-second check after a
// minute without input.
TEST_F(SecureBrowserLock, OneMinuteWithoutInputClosesTheWindowWithinSeventyFiveSeconds) {
  open_site("");
  RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(site.wait_for_request("GET", "/page", 60s)) << p.diagnostics();
  // The page's last activity is its start, after its request arrived here.
  const auto requested = std::chrono::steady_clock::now();
  const auto window = p.wait_window_if(site_window, 30s);
  ASSERT_TRUE(window) << p.diagnostics();
  // The bound is the lock's own; the few seconds beyond it are for the
  // close to reach the display on a loaded machine.
  const auto bound = requested + 75s + 5s;
  EXPECT_TRUE(p.wait_window_gone(window->name, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   bound - std::chrono::steady_clock::now())))
      << p.diagnostics();
  EXPECT_GE(std::chrono::steady_clock::now() - requested, 55s) << "locked before a minute had passed";
  test::eventually([] { return false; }, 3s);  // nothing to wait for: a reload would come within this
  EXPECT_EQ(site.requests("GET", "/page").size(), 1u);
}

}  // namespace
}  // namespace zelvane
