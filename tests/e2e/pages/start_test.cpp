// Shared page script (pure functions as tables) and the start page: brand,
// retry schedule, Try now, and the hand-over to the connect page.

#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace zelvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class StartPage : public ::testing::Test, public PageFixture {};

// A new message has to be added to each language at the same place in the key order, and raises
// the 43 of the last row. That row gives false instead of the number when a key is missing, out of
// order or has an empty text.
TEST_F(StartPage, LocalScriptFunctionsAsTables) {
  load("splash.html");
  // The result is compared as JSON, so a row can want a string, number, list, object or null.
  struct Case { std::string expr; json want; };
  // The reply limit counts UTF-16 units. After 3999 letters the emoji takes units 4000 and 4001,
  // so a cut at 4000 would split it and the whole emoji goes, leaving 3999. After 3998 letters it
  // ends exactly at 4000 and stays, while the b is dropped. The version '$&1' must appear as it
  // is: in a JavaScript replacement string, $& would insert the matched placeholder instead.
  const std::vector<Case> cases = {
      {"ZelvaneLocal.localLang(['ar-SA'])", "ar"},
      {"ZelvaneLocal.localLang(['fr-FR','tr'])", "tr"},
      {"ZelvaneLocal.localLang(['fr-FR','de-DE'])", "de"},
      {"ZelvaneLocal.localLang(['ja'])", "en"},
      {"ZelvaneLocal.localLang([])", "en"},
      {"ZelvaneLocal.msg('tr','retryIn',{n:5})", "5 sn sonra yeniden denenecek."},
      {"ZelvaneLocal.msg('xx','send')", "Send"},
      {"ZelvaneLocal.msg('tr','no_such_key')", "no_such_key"},
      {"ZelvaneLocal.msg('en','updAvailable',{version:'$&1'})", "New version $&1 is ready."},
      {"[0,1,2,3,9].map(ZelvaneLocal.retryDelay)", {5, 10, 20, 30, 30}},
      {"ZelvaneLocal.cleanReply('   ')", nullptr},
      {"ZelvaneLocal.cleanReply('  merhaba \\n')", "merhaba"},
      {"ZelvaneLocal.cleanReply('a'.repeat(5000)).length", 4000},
      // The cut never leaves half of a surrogate pair behind.
      {"ZelvaneLocal.cleanReply('a'.repeat(3999) + '\\ud83d\\ude00' + 'b').length", 3999},
      {"ZelvaneLocal.cleanReply('a'.repeat(3998) + '\\ud83d\\ude00' + 'b').slice(-2)", "\xF0\x9F\x98\x80"},
      {"ZelvaneLocal.updateText('tr',{phase:'checking'})", "Denetleniyor…"},
      {"ZelvaneLocal.updateText('tr',{phase:'up_to_date'})", "Zelvane Tarsel güncel."},
      {"ZelvaneLocal.updateText('tr',{phase:'available',version:'1.0.8'})", "Yeni sürüm 1.0.8 hazır."},
      {"ZelvaneLocal.updateText('tr',{phase:'failed',reason:'network'})", "Güncelleme denetlenemedi. Sunucuya ulaşılamıyor."},
      {"ZelvaneLocal.updateText('tr',{phase:'downloading',percent:42})", "İndiriliyor… %42"},
      {"ZelvaneLocal.updateText('en',{phase:'failed',reason:'weird'})", "Could not check for updates. Details are in the log folder."},
      {"ZelvaneLocal.updateText('en',{phase:'downloading',percent:null})", "Downloading…"},
      {"ZelvaneLocal.updateText('de',{phase:'install_failed',reason:'signature'})",
       "Das Update konnte nicht installiert werden. Die Paketsignatur konnte nicht überprüft werden."},
      {"ZelvaneLocal.updateText('en',{phase:'idle'})", ""},
      {"ZelvaneLocal.updateText('en',null)", ""},
      {"['tr','en','de','ar'].every(function(l){return ['checking','up_to_date','available','managed','failed',"
       "'downloading','installing','install_failed'].every(function(p){return ZelvaneLocal.updateText(l,"
       "{phase:p,version:'1.2.3',percent:5,reason:'server'}).indexOf('{')<0;});})", true},
      {"['checking','downloading','installing','failed'].map(function(p){return ZelvaneLocal.updateBusy({phase:p});})"
       ".concat([ZelvaneLocal.updateBusy(null)])", {true, true, true, false, false}},
      {"ZelvaneLocal.checkResultState(null, null)", {{"phase", "up_to_date"}}},
      {"ZelvaneLocal.checkResultState(null, {version:'1.0.8', notes:null})", {{"phase", "available"}, {"version", "1.0.8"}}},
      {"ZelvaneLocal.checkResultState('managed')", {{"phase", "managed"}}},
      {"ZelvaneLocal.checkResultState('network')", {{"phase", "failed"}, {"reason", "network"}}},
      {"ZelvaneLocal.checkResultState('busy')", nullptr},
      {"(function(){var m=ZelvaneLocal.messages,k=JSON.stringify(Object.keys(m.en));return Object.keys(m).every("
       "function(l){return JSON.stringify(Object.keys(m[l]))===k&&Object.keys(m[l]).every(function(x){return m[l][x];});})"
       "&&Object.keys(m.en).length;})()", 43},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST_F(StartPage, NoShellRejectsWithNoShell) {
  PageOptions o;
  o.shell = false;
  o.fake_timers = true;
  load("splash.html", o);
  // The promise is rejected only after eval has returned, so the message is parked on window and
  // read once the pump has let the handler run.
  eval("ZelvaneLocal.invoke('x').catch(function(e){window.__r=e.message;}); true");
  pump(30ms);
  EXPECT_EQ(eval("window.__r"), "no-shell");
  // Without a shell the page's own start fails too, and takes the same way as a server that cannot
  // be reached.
  EXPECT_EQ(text("status"), "The server cannot be reached.");
  EXPECT_EQ(text("retry"), "Retrying in 5 s.");
}

TEST_F(StartPage, BrandIconOrLetter) {
  // The wanted document title has its own field because a blank name differs there from the
  // heading.
  struct Case { json brand; std::string logo_text; bool has_img; bool zelvane; std::string title; std::string doc_title; };
  // The rows cover a brand with its own icon, a name without one (its first letter in upper case),
  // a blank name (falls back to Z) and the product's own name, which gets an image although no
  // icon is sent.
  const std::vector<Case> cases = {
      {{{"name", "Acme"}, {"icon", "data:image/png;base64,iVBORw0KGgo="}}, "", true, true, "Acme", "Acme"},
      {{{"name", "acme <b>x</b>"}, {"icon", ""}}, "A", false, false, "acme <b>x</b>", "acme <b>x</b>"},
      {{{"name", "   "}}, "Z", false, false, "   ", ""},  // the engine collapses a blank title
      {{{"name", "Zelvane Tarsel"}}, "", true, true, "Zelvane Tarsel", "Zelvane Tarsel"},
  };
  for (const auto& c : cases) {
    PageOptions o;
    o.fake_timers = true;
    // Leaving open_tarsel pending holds the page at its start, so that neither an error text nor a
    // move to another page disturbs the brand checks.
    o.answers = {{"get_brand", {{"ok", c.brand}}}, {"open_tarsel", {{"pending", true}}}};
    load("splash.html", o);
    EXPECT_EQ(text("logo"), c.logo_text) << c.brand;
    EXPECT_EQ(eval("!!document.querySelector('#logo img')"), c.has_img) << c.brand;
    EXPECT_EQ(eval("document.getElementById('logo').classList.contains('zelvane')"), c.zelvane) << c.brand;
    EXPECT_EQ(text("name"), c.title);
    EXPECT_EQ(eval("document.title"), c.doc_title);
    EXPECT_EQ(eval("document.getElementById('name').children.length"), 0);  // markup stays text
  }
}

TEST_F(StartPage, RetriesAtGrowingIntervalsAndTryNowResets) {
  PageOptions o;
  o.fake_timers = true;
  o.answers = {{"open_tarsel", {{"err", "unreachable"}}}, {"get_settings", {{"ok", {{"locked", true}}}}}};
  load("splash.html", o);
  // Counts from the load on, so the try made by the load itself is the first.
  auto opens = [&] {
    int n = 0;
    for (const auto& c : commands()) n += c == "open_tarsel";
    return n;
  };
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(text("status"), "The server cannot be reached.");
  EXPECT_FALSE(hidden("actions"));
  EXPECT_TRUE(hidden("change"));  // locked server: no change link
  EXPECT_TRUE(hidden("spinner"));
  // The waits follow retryDelay; 30 comes twice to show that growth stops there.
  for (int wait : {5, 10, 20, 30, 30}) {
    EXPECT_EQ(text("retry"), "Retrying in " + std::to_string(wait) + " s.");
    // Stops one second short: for a wait of 10 s it advances 9000 ms and must read 1 s. A try made
    // too early would already have put the next countdown in its place.
    advance(std::chrono::milliseconds(1000 * (wait - 1)));
    EXPECT_EQ(text("retry"), "Retrying in 1 s.");
    const int before = opens();
    advance(1000ms);
    EXPECT_EQ(opens(), before + 1) << "after " << wait << " s";
  }
  // Try now starts at once, and the next failure waits 5 s again.
  advance(3000ms);
  // The page is now 3 s into another 30 s wait. If the click did not start the schedule over, the
  // next text would say 30 s and not 5 s.
  const int before = opens();
  click("now");
  EXPECT_EQ(opens(), before + 1);
  EXPECT_EQ(text("retry"), "Retrying in 5 s.");
}

TEST_F(StartPage, NoServerGoesToConnectPage) {
  PageOptions o;
  o.answers = {{"open_tarsel", {{"err", "no-server"}}}};
  load("splash.html", o);
  // The move to the other page takes a moment, and the history check means nothing until it is
  // done, hence the ASSERT.
  ASSERT_TRUE(wait_for("location.pathname === '/index.html'"));
  EXPECT_EQ(eval("history.length"), 1);  // replaced, no history entry
}

TEST_F(StartPage, ArabicCountdownRightToLeft) {
  PageOptions o;
  o.languages = {"ar"};
  o.fake_timers = true;
  // "invalid" is retried like "unreachable"; unlike "no-server" it does not leave the start page.
  o.answers = {{"open_tarsel", {{"err", "invalid"}}}};
  load("splash.html", o);
  EXPECT_EQ(eval("document.documentElement.dir"), "rtl");
  EXPECT_EQ(text("retry"), "إعادة المحاولة بعد 5 ث.");
  EXPECT_EQ(text("now"), "حاول الآن");
}

}  // namespace
}  // namespace zelvane::test
