// Connect page: language, pre-fill, the page's own check and the native
// error codes shown in the page's language.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace zelvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Checks the connect page in a real web view: the tests load index.html through PageFixture with
// chosen languages and bridge answers, act on it by click, key or script, and read the DOM back
// with eval() and text(). The recorded bridge calls are the other half of the evidence:
// get_settings goes out on load, and set_server follows as the second call once a submitted
// address passes the page's own check. A load builds a new view with an empty record, so cases do
// not see one another's calls. Replies arrive asynchronously, so tests wait for a call or hold the
// reply back until settle().
class ConnectPage : public ::testing::Test, public PageFixture {};

TEST_F(ConnectPage, PureRulesAsTables) {
  // The functions under test live in the page's scripts, so the page has to be loaded before an
  // expression can name them.
  load("index.html");
  struct Case { std::string expr; json want; };
  // pickLang walks the preference list in order: fr-FR has no texts, so de-DE gives "de", and a
  // list without a match falls back to "en". precheck returns an error code, or "" for an address
  // it accepts; a bare host passes, and the scheme is matched without regard to case.
  const std::vector<Case> cases = {
      {"ZelvaneConnect.pickLang(['tr-TR','en'])", "tr"},
      {"ZelvaneConnect.pickLang(['fr-FR','de-DE'])", "de"},
      {"ZelvaneConnect.pickLang(['ja'])", "en"},
      {"ZelvaneConnect.precheck('')", "empty"},
      {"ZelvaneConnect.precheck('  ')", "empty"},
      {"ZelvaneConnect.precheck(undefined)", "empty"},
      {"ZelvaneConnect.precheck('ftp://x')", "invalid"},
      {"ZelvaneConnect.precheck('tarsel example.com')", "invalid"},
      {"ZelvaneConnect.precheck('tarsel.example.com')", ""},
      {"ZelvaneConnect.precheck('https://tarsel.example.com')", ""},
      {"ZelvaneConnect.precheck('HTTPS://tarsel.example.com')", ""},
      {"ZelvaneConnect.precheck('HTTP://localhost:8080')", ""},
      {"ZelvaneConnect.messageFor('de','unreachable')", "Der Server ist nicht erreichbar. Prüfen Sie Adresse und Netzwerk."},
      {"ZelvaneConnect.messageFor('xx','nope')", "Invalid address."},
      {"(function(){var m=ZelvaneConnect.MESSAGES,k=JSON.stringify(Object.keys(m.en));"
       "return Object.keys(m).every(function(l){return JSON.stringify(Object.keys(m[l]))===k"
       "&&Object.keys(m[l]).every(function(x){return m[l][x]!=='';});})&&Object.keys(m.en).length;})()", 12},
  };
  // The last case returns the number of English messages only if all languages have the same keys
  // in the same order and no empty text. Otherwise the expression yields false, which differs from
  // 12, so a message added to one language alone fails here.
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST_F(ConnectPage, ShowsVersionPrefillsServerAndFocusesField) {
  PageOptions o;
  o.languages = {"de-DE"};
  o.answers = {{"get_settings", {{"ok", {{"version", "1.1.12"}, {"server", "https://t.example.org"}, {"locked", false}}}}}};
  // The saved server comes from the get_settings answer, not from the query. The add=1 load below
  // reuses the same options, so the query alone accounts for its empty field.
  load("index.html?change=1", o);
  EXPECT_EQ(eval("document.documentElement.lang"), "de");
  EXPECT_EQ(text("version"), "Version 1.1.12");
  EXPECT_EQ(eval("document.getElementById('server').value"), "https://t.example.org");
  EXPECT_EQ(eval("document.activeElement.id"), "server");
  EXPECT_EQ(eval("document.querySelector('h1').textContent"), "Mit Zelvane Tarsel verbinden");
  // Exact equality also proves that filling in the saved address does not submit it.
  EXPECT_EQ(commands(), std::vector<std::string>{"get_settings"});

  // Adding an account: the field stays empty.
  load("index.html?add=1", o);
  EXPECT_EQ(eval("document.getElementById('server').value"), "");
}

TEST_F(ConnectPage, PrecheckObjectionSendsNothing) {
  load("index.html");
  // Setting value from script fires no input event, so the check has to read the field at submit
  // time.
  eval("document.getElementById('server').value = 'ftp://x'; true");
  click("submit");
  EXPECT_EQ(text("error"), "Invalid address.");
  EXPECT_EQ(eval("document.getElementById('submit').disabled"), false);
  // get_settings from the load is still the sole call, so the rejected address never reached the
  // bridge.
  EXPECT_EQ(commands(), std::vector<std::string>{"get_settings"});
}

TEST_F(ConnectPage, NativeErrorCodesShowTheirTexts) {
  // The codes are what set_server rejects with. The last one is unknown to the page and must fall
  // back to the text for "invalid", so a new native code still shows a message.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"empty", "Enter the server address."},
      {"invalid", "Invalid address."},
      {"https-required", "A secure (HTTPS) connection is required."},
      {"unreachable", "The server could not be reached. Check the address and your network."},
      {"locked", "The server address is managed by your organization."},
      {"something-new", "Invalid address."},
  };
  for (const auto& [code, want] : table) {
    PageOptions o;
    // A pending answer keeps the promise open, which makes the state between submit and reply
    // observable. Loading again for each code resets the call record, so set_server is at index 1
    // every time.
    o.answers = {{"set_server", {{"pending", true}}}};
    load("index.html", o);
    // The spaces around the address are deliberate: the call must carry them unchanged, and the
    // field must still hold them after the error.
    eval("document.getElementById('server').value = '  tarsel.example.com '; true");
    key(GDK_KEY_Return);  // Enter in the field submits
    // ASSERT rather than EXPECT, because calls()[1] below needs the second entry to exist.
    ASSERT_TRUE(wait_for("window.__calls.length === 2")) << code;
    EXPECT_EQ(calls()[1], json({{"cmd", "set_server"}, {"args", {{"url", "  tarsel.example.com "}}}}));
    EXPECT_EQ(eval("document.getElementById('submit').disabled"), true);
    EXPECT_EQ(text("submit"), "Connecting…");
    // A second Enter while pending sends nothing more.
    key(GDK_KEY_Return);
    EXPECT_EQ(eval("window.__calls.length"), 2);
    // Rejects the held call with the code and runs the main loop briefly, so the page has handled
    // the error before its text is read. It also fails the test if no set_server call is waiting.
    settle("set_server", false, code);
    EXPECT_EQ(text("error"), want) << code;
    EXPECT_EQ(eval("document.getElementById('submit').disabled"), false);
    EXPECT_EQ(text("submit"), "Connect");
    EXPECT_EQ(eval("document.getElementById('server').value"), "  tarsel.example.com ");
  }
}

TEST_F(ConnectPage, LockedServerDisablesFieldButStillSends) {
  PageOptions o;
  o.languages = {"tr"};
  // With locked set to true the page shows the managed-address text right after loading, before
  // any submit. The set_server answer then rejects with the code for that same text.
  o.answers = {{"get_settings", {{"ok", {{"version", "1.1.12"}, {"server", "https://a.example"}, {"locked", true}}}}},
               {"set_server", {{"err", "locked"}}}};
  load("index.html", o);
  EXPECT_EQ(eval("document.getElementById('server').disabled"), true);
  EXPECT_EQ(text("error"), "Sunucu adresi kuruluşunuz tarafından yönetiliyor.");
  click("submit");
  ASSERT_TRUE(wait_for("window.__calls.length === 2"));
  // The field is disabled, yet the submit still sends the address that get_settings supplied.
  EXPECT_EQ(calls()[1]["args"]["url"], "https://a.example");
  EXPECT_EQ(text("error"), "Sunucu adresi kuruluşunuz tarafından yönetiliyor.");
}

TEST_F(ConnectPage, WithoutShellEverySubmitIsUnreachable) {
  PageOptions o;
  // Leaves out the native bridge, so there is no version to show and no set_server to answer. The
  // page must turn that into the text for an unreachable server by itself.
  o.shell = false;
  load("index.html", o);
  EXPECT_TRUE(hidden("version"));
  eval("document.getElementById('server').value = 'tarsel.example.com'; true");
  click("submit");
  EXPECT_EQ(text("error"), "The server could not be reached. Check the address and your network.");
}

TEST_F(ConnectPage, ArabicRunsRightToLeftAndScreenshots) {
  PageOptions o;
  o.languages = {"ar-SA"};
  o.width = 900;
  o.height = 700;
  o.answers = {{"get_settings", {{"ok", {{"version", "1.1.12"}}}}}};
  load("index.html", o);
  EXPECT_EQ(eval("document.documentElement.dir"), "rtl");
  // The computed direction of the card shows that the dir attribute really reaches the layout and
  // is not overridden by a style.
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('.card')).direction"), "rtl");
  screenshot("connect-ar-light");
  for (bool dark : {false, true}) {
    PageOptions e;
    e.dark = dark;
    e.width = 900;
    e.height = 700;
    e.answers = {{"get_settings", {{"ok", {{"version", "1.1.12"}}}}}, {"set_server", {{"err", "unreachable"}}}};
    // The theme is applied while the view is being created, so each theme needs its own load.
    load("index.html", e);
    // Exactly one wordmark shows in each theme.
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('.wordmark.light')).display"), dark ? "none" : "block");
    EXPECT_EQ(eval("getComputedStyle(document.querySelector('.wordmark.dark')).display"), dark ? "block" : "none");
    eval("document.getElementById('server').value = 'tarsel.example.com'; true");
    click("submit");
    // The rejection is handled asynchronously. Waiting for the error text puts it into the
    // picture.
    wait_for("document.getElementById('error').textContent !== ''");
    screenshot(dark ? "connect-en-dark" : "connect-en-light");
  }
}

}  // namespace
}  // namespace zelvane::test
