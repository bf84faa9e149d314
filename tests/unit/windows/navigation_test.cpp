// URL tests, navigation decisions, download names and the call window's query.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "windows/call_window.hpp"
#include "windows/downloads.hpp"
#include "windows/navigation.hpp"
#include "windows/windows_subsystem.hpp"
#include "shell/state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_subsystems.hpp"

namespace zelvane::windows {
namespace {

// Checks where a window may go and what follows from it: URL classification, the allow or refuse
// decision, the record of loaded pages, download names and the call window's query. The decisions
// run through NavigationTest, which puts a recording function in place of the real URL opener and
// notes each stop of remote control, so a test reads both the returned verdict and its side
// effects. The other tests call plain functions with literal input and need no such state.
core::Url url(std::string_view text) {
  auto u = core::parse_url(text);
  EXPECT_TRUE(u) << text;
  // EXPECT_TRUE does not end the test, so a failed parse yields an empty Url here instead of
  // dereferencing a missing result.
  return u ? *u : core::Url{};
}

TEST(UrlTests, InternalSameOriginMeeting) {
  EXPECT_TRUE(is_app_internal_url(url("app://localhost/index.html")));
  EXPECT_TRUE(is_app_internal_url(url("asset://localhost/x")));
  EXPECT_TRUE(is_app_internal_url(url("https://app.localhost/x")));
  // The host must match as a whole; a name that merely begins with app.localhost is foreign.
  EXPECT_FALSE(is_app_internal_url(url("https://app.localhost.evil.com/")));
  EXPECT_FALSE(is_app_internal_url(url("ftp://app.localhost/")));

  // The default port of https equals a port left out, but a different scheme, port or subdomain
  // makes another origin. A server text that does not parse matches nothing.
  EXPECT_TRUE(same_origin("https://t.example", url("https://t.example:443/mail")));
  EXPECT_TRUE(same_origin("http://127.0.0.1:8080", url("http://127.0.0.1:8080/x")));
  EXPECT_FALSE(same_origin("http://127.0.0.1:8080", url("http://127.0.0.1:8081/x")));
  EXPECT_FALSE(same_origin("https://t.example", url("http://t.example/")));
  EXPECT_FALSE(same_origin("https://t.example", url("https://evil.t.example/")));
  EXPECT_FALSE(same_origin("not a url", url("https://t.example/")));

  EXPECT_TRUE(is_meeting_link(url("https://zoom.example/j/1")));
  // An address that carries a user name and password is refused even though its host passes above.
  EXPECT_FALSE(is_meeting_link(url("https://user:pw@zoom.example/")));
  EXPECT_TRUE(is_meeting_link(url("zoommtg://zoom.us/join")));
  EXPECT_TRUE(is_meeting_link(url("msteams:/l/meetup")));
  EXPECT_FALSE(is_meeting_link(url("ftp://x/")));
  EXPECT_FALSE(is_meeting_link(url("file:///etc/passwd")));

  EXPECT_TRUE(is_meeting_path("/meet/abc"));
  // "notes" is a reserved word after /meet, not a room, and /meet alone names no room. Empty
  // segments are skipped, so "//m//x1" still counts.
  EXPECT_FALSE(is_meeting_path("/meet/notes"));
  EXPECT_FALSE(is_meeting_path("/meet"));
  EXPECT_TRUE(is_meeting_path("//m//x1"));
  EXPECT_FALSE(is_meeting_path("/mail/x"));
  EXPECT_TRUE(is_resource_path("/jmap/download/a/b"));
  EXPECT_FALSE(is_resource_path("/api"));
}

class NavigationTest : public ::testing::Test {
 protected:
  // The hooks capture this and read the members when called, so a test can set control_window
  // later and still be heard. The windows subsystem must exist before connect, which is given its
  // raw pointer; the fixture keeps ownership.
  NavigationTest() : state(shell::State::Init{}) {
    set_url_opener([this](const std::string& u) {
      opened.push_back(u);
      return core::Status{};
    });
    subsystems.on_active_control_window = [this] { return control_window; };
    subsystems.on_stop_control = [this](const std::string& reason) { stops.push_back(reason); };
    windows = std::make_unique<WindowsSubsystem>(state, clock);
    subsystems.connect(state, {.windows = windows.get()});
  }
  // The opener is set through a free function and would outlive the fixture with a dangling this,
  // so it is replaced while the members still exist.
  ~NavigationTest() override { set_url_opener({}); }
  void set_server(std::optional<std::string> server) {
    // The record is changed under the settings' own mutex, held until the function returns.
    std::lock_guard lock(state.settings.mutex());
    state.settings.record().server = std::move(server);
  }

  test::FakeSubsystems subsystems;
  test::FakeClock clock;
  shell::State state;
  // Declared after clock and state, so it is destroyed before the two objects it was built on.
  std::unique_ptr<WindowsSubsystem> windows;
  std::vector<std::string> opened;
  std::vector<std::string> stops;
  // Empty means that no window is under remote control.
  std::optional<std::string> control_window;
};

TEST_F(NavigationTest, Decisions) {
  set_server("http://127.0.0.1:8080");
  struct Case {
    const char* url;
    bool allow;
    bool to_browser;
  };
  // A refused address is not always handed out: ftp and file go nowhere, while web and meeting
  // addresses go to the browser. A blob is judged by the origin inside it, so the server's own
  // passes and a foreign one is dropped without reaching the browser.
  const Case cases[] = {
      {"app://localhost/index.html", true, false},
      {"about:blank", true, false},
      {"about:srcdoc", true, false},
      {"about:config", false, false},
      {"blob:http://127.0.0.1:8080/1b2c", true, false},
      {"blob:https://evil.example/1b2c", false, false},
      {"http://127.0.0.1:8080/mail", true, false},
      {"https://evil.example/", false, true},
      {"http://127.0.0.1:9999/", false, true},
      {"zoommtg://zoom.us/join?x=1", false, true},
      {"ftp://files.example/", false, false},
      {"file:///etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the size below counts this address alone.
    opened.clear();
    EXPECT_EQ(navigation_policy(state, "main", c.url, true), c.allow) << c.url;
    EXPECT_EQ(opened.size(), c.to_browser ? 1u : 0u) << c.url;
  }
  // Several cases were refused, yet nothing is stopped, because control_window is empty.
  EXPECT_TRUE(stops.empty());
}

TEST_F(NavigationTest, WithoutServerEveryWebAddressGoesToTheBrowser) {
  opened.clear();
  // The same address is allowed in the table above, where it is the server's; here no server was
  // set.
  EXPECT_FALSE(navigation_policy(state, "main", "http://127.0.0.1:8080/mail", true));
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:8080/mail"});
}

// A page or a frame that keeps leaving for other sites without a click
// reaches the browser in a burst, then at one a second; the user's own
// clicks always do.
TEST_F(NavigationTest, AddressesHandedOutWithoutAClickArePaced) {
  set_server("http://127.0.0.1:8080");
  // The fake clock stands still during the loop, so no turn comes back: 8 of the 12 go out.
  for (int i = 0; i < 12; ++i) navigation_policy(state, "main", "https://elsewhere.example/" + std::to_string(i), false);
  EXPECT_EQ(opened.size(), 8u);
  // The return value tells whether the window itself may go there, so it is false even though the
  // browser gets the address.
  EXPECT_TRUE(navigation_policy(state, "main", "https://elsewhere.example/clicked", true) == false);
  EXPECT_EQ(opened.back(), "https://elsewhere.example/clicked");
  clock.advance(std::chrono::seconds(1));
  navigation_policy(state, "main", "https://elsewhere.example/later", false);
  navigation_policy(state, "main", "https://elsewhere.example/later2", false);
  // 8 from the burst, 1 clicked and 1 for the second that passed make 10; later2 finds no turn
  // left.
  EXPECT_EQ(opened.size(), 10u);
  EXPECT_EQ(opened.back(), "https://elsewhere.example/later");
}

TEST_F(NavigationTest, RemoteControlOfTheWindowEndsWhenItsPageChangesOrIsRefused) {
  set_server("http://127.0.0.1:8080");
  control_window = "main";
  // An allowed decision alone ends nothing: sub-frames are asked about too.
  EXPECT_TRUE(navigation_policy(state, "main", "http://127.0.0.1:8080/chat", true));
  // Neither a refusal nor a page load in w1 matters, since main is the controlled window.
  EXPECT_FALSE(navigation_policy(state, "w1", "ftp://example.org/x", true));
  on_page_load(state, "w1", "http://127.0.0.1:8080/chat", false);
  EXPECT_TRUE(stops.empty());
  on_page_load(state, "main", "http://127.0.0.1:8080/chat", false);
  EXPECT_EQ(stops, std::vector<std::string>{"navigation"});
  // Emptied so that the stop caused by the refusal below is seen apart from the one caused by the
  // page load.
  stops.clear();
  // A refusal of the window's own navigation ends it as well, whatever the address.
  EXPECT_FALSE(navigation_policy(state, "main", "ftp://example.org/x", true));
  EXPECT_EQ(stops, std::vector<std::string>{"navigation"});
}

TEST_F(NavigationTest, PageLoadRemembersTarselPagesOnly) {
  set_server("http://127.0.0.1:8080");
  state.meeting_windows.with([](auto& s) { s.insert("w2"); });
  on_page_load(state, "w2", "http://127.0.0.1:8080/mail", true);
  on_page_load(state, "w2", "http://127.0.0.1:8080/api/v1/x", true);
  on_page_load(state, "w2", "https://other.example/", true);
  // The first load is remembered, and neither the server's /api path nor the foreign site
  // overwrites it.
  EXPECT_EQ(state.last_urls.get().at("w2"), "http://127.0.0.1:8080/mail");
  state.extra_windows.with([](auto& s) { s.insert("w2"); });
  on_page_load(state, "w2", "http://127.0.0.1:8080/api/v1/x", false);  // left alone: no shell needed
  EXPECT_FALSE(state.meeting_windows.get().contains("w2"));
  // A resource window that comes to show a Tarsel page is a Tarsel window from then on.
  on_page_load(state, "w2", "http://127.0.0.1:8080/api/v1/x", true);
  EXPECT_TRUE(state.extra_windows.get().contains("w2"));
  on_page_load(state, "w2", "http://127.0.0.1:8080/mail", true);
  EXPECT_FALSE(state.extra_windows.get().contains("w2"));
}

TEST(DownloadNames, Cleaning) {
  // Forbidden characters are removed, not replaced, and dots and spaces are trimmed at both ends.
  // A name with nothing left becomes "indirme".
  const std::pair<std::string, std::string> cases[] = {
      {" . .. ", "indirme"},
      {".bashrc", "bashrc"},
      {"a/b:c\"d*e?f<g>h|i\\j.txt", "abcdefghij.txt"},
      {"tab\there\x7f.pdf", "tabhere.pdf"},
      {"  report.pdf.  ", "report.pdf"},
      {"\xc2\x85x", "x"},
      {"çizelge.xlsx", "çizelge.xlsx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_download_name(in), out) << in;
  EXPECT_EQ(clean_download_name(std::string(300, 'a')), std::string(200, 'a'));
  // Cleaning comes before the cut to 200: cutting first would keep the 150 slashes and leave just
  // 50 letters.
  EXPECT_EQ(clean_download_name(std::string(150, '/') + std::string(300, 'b')), std::string(200, 'b'));

  // Without a suggested name the last path segment serves, minus its query and with its escapes
  // left as they are.
  EXPECT_EQ(download_base_name("", "http://h/jmap/download/a%20b.pdf?x=1"), "a%20b.pdf");
  EXPECT_EQ(download_base_name("given.txt", "http://h/other"), "given.txt");
  EXPECT_EQ(download_base_name("", "http://h/dir/"), "indirme");
  EXPECT_EQ(download_base_name("", "http://h"), "indirme");
}

TEST(DownloadNames, Duplicates) {
  // The number goes before the last extension only, hence "archive.tar (1).gz", and counts up past
  // names already taken: a.txt and a (1).txt lead to a (2).txt.
  std::set<std::filesystem::path> existing = {"/d/a.txt", "/d/a (1).txt", "/d/archive.tar.gz", "/d/plain"};
  auto exists = [&](const std::filesystem::path& p) { return existing.contains(p); };
  EXPECT_EQ(choose_download_path("/d", "new.txt", exists), "/d/new.txt");
  EXPECT_EQ(choose_download_path("/d", "a.txt", exists), "/d/a (2).txt");
  EXPECT_EQ(choose_download_path("/d", "archive.tar.gz", exists), "/d/archive.tar (1).gz");
  EXPECT_EQ(choose_download_path("/d", "plain", exists), "/d/plain (1)");
  // With every name taken the search still ends, and falls back to the plain name.
  EXPECT_EQ(choose_download_path("/d", "full.txt", [](const auto&) { return true; }), "/d/full.txt");
}

TEST(CallWindow, IdsQueryAndTitle) {
  auto info = core::json::read<CallInfo>(
      R"({"callId":"c-1","caller":"Ada Lovelace","video":true,"waiting":false,"extra":1,
          "labels":{"incoming":"Gelen arama","answer":"Yanıtla","bad key":"x","":"e"}})");
  ASSERT_TRUE(info) << info.error().text();
  // Labels come out sorted by key, not in JSON order; "bad key" is dropped for its space, while
  // the empty key stays as "l_". The JSON names no language, so the default "tr" shows.
  EXPECT_EQ(call_page_query(*info),
            "id=c-1&caller=Ada+Lovelace&video=1&lang=tr&l_=e&l_answer=Yan%C4%B1tla&l_incoming=Gelen+arama");
  EXPECT_EQ(call_window_title(*info), "Gelen arama — Ada Lovelace");

  info->ring = true;
  info->lang = "en";
  info->video = false;
  info->labels.clear();
  // The caller is cut to 120 characters in the query and to 60 in the title, which has lost its
  // "incoming" label and uses the fixed text instead.
  info->caller = std::string(200, 'x');
  EXPECT_EQ(call_page_query(*info), "id=c-1&caller=" + std::string(120, 'x') + "&video=0&lang=en&ring=1");
  EXPECT_EQ(call_window_title(*info), "Zelvane Tarsel — " + std::string(60, 'x'));

  // At most eight entries are looked at, skipped ones included.
  for (int i = 0; i < 10; ++i) info->labels["k" + std::to_string(i)] = "v";
  // Sorts before the k entries and uses up one of the eight places, so k0 to k6 get in and k7 does
  // not.
  info->labels["a-b"] = "skipped";
  const std::string q = call_page_query(*info);
  EXPECT_NE(q.find("l_k6=v"), std::string::npos);
  EXPECT_EQ(q.find("l_k7="), std::string::npos);

  // Refused for the missing "waiting"; "lang" may be absent, as in the first JSON, or null, as
  // below.
  EXPECT_FALSE(core::json::read<CallInfo>(R"({"callId":"c","caller":"x","video":true,"labels":{}})"));
  EXPECT_TRUE(core::json::read<CallInfo>(R"({"callId":"c","caller":"x","video":true,"waiting":true,
                                           "labels":{},"lang":null})"));
}

TEST(CallWindow, PositionStaysOnItsMonitor) {
  // The window's corner lies 380 left of the monitor's right edge and 210 above its bottom: 1920 -
  // 380 = 1540 and 1080 - 210 = 870. The monitor's own origin is added, which the second case
  // shows.
  EXPECT_EQ(call_window_position({0, 0, 1920, 1080}), (std::pair<int, int>{1540, 870}));
  EXPECT_EQ(call_window_position({1920, 200, 1280, 1024}), (std::pair<int, int>{1920 + 900, 200 + 814}));
  // The body is cut to 300 characters, and the colon in the key is escaped.
  EXPECT_EQ(quick_reply_query("chat:1", "T", std::string(400, 'b'), "de"),
            "key=chat%3A1&title=T&body=" + std::string(300, 'b') + "&lang=de");
}

}  // namespace
}  // namespace zelvane::windows
