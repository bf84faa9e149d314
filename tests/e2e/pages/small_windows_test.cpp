// The small windows: About, quick reply, incoming call and the remote-control
// banner. Received texts must stay plain text.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace zelvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Loads about.html, reply.html, call.html and control.html with canned shell answers, acts on them
// by click, key press or emitted event, and compares the texts, element states and recorded shell
// commands with what is wanted. Options such as size, languages, answers and fake timers are set
// before load(), because the page reads its query and asks the shell while it starts. The checks
// after repeated loads count on a call record and a page state that begin afresh with each load.
// The two helpers boil that record down to a number or an ordered list of actions.
class SmallWindows : public ::testing::Test, public PageFixture {
 protected:
  int count(const std::string& cmd) {
    int n = 0;
    for (const auto& c : commands()) n += c == cmd;
    return n;
  }
  // Keeps the order in which the actions were sent and skips other commands, so one comparison
  // catches a missing, doubled or misplaced action.
  json call_args() {
    json out = json::array();
    for (const auto& c : calls())
      if (c["cmd"] == "call_action") out.push_back(c["args"]["action"]);
    return out;
  }
};

// The name carries markup so that a page writing it as HTML would fail the text check. The empty
// user must come out as a dash. With self_update false the page has to hide its update button and
// status, whatever update says.
json about_answer(bool self_update, json update) {
  return {{"version", "1.1.12"}, {"platform", "linux"}, {"arch", "x86_64"},
          {"brand", {{"name", "Acme <i>Corp</i>"}, {"icon", ""}, {"server", "https://t.acme.example"}}},
          {"channel", "stable"}, {"user", ""}, {"connection", "offline"}, {"data_dir", "/home/u/.local/share/x"},
          {"managed", true}, {"self_update", self_update}, {"update", update}};
}

TEST_F(SmallWindows, AboutShowsRowsAndFollowsUpdates) {
  PageOptions o;
  o.width = 420;
  o.height = 460;
  o.answers = {{"get_about", {{"ok", about_answer(true, {{"phase", "downloading"}, {"percent", 42}})}}},
               {"check_update", {{"err", "busy"}}}};
  load("about.html", o);
  EXPECT_EQ(text("version"), "1.1.12");
  EXPECT_EQ(text("platform"), "linux / x86_64");
  EXPECT_EQ(text("server"), "https://t.acme.example");
  EXPECT_EQ(text("user"), "—");
  EXPECT_EQ(text("connection"), "Offline — retrying");
  EXPECT_EQ(text("name"), "Acme <i>Corp</i>");
  EXPECT_FALSE(hidden("managed"));
  EXPECT_EQ(text("update-status"), "Downloading… 42%");
  // The button is blocked while a download runs; the failed event below frees it again.
  EXPECT_EQ(eval("document.getElementById('update').disabled"), true);

  // A tray-started flow arrives as events.
  emit("zelvane://update", {{"phase", "failed"}, {"reason", "network"}});
  EXPECT_EQ(text("update-status"), "Could not check for updates. The server cannot be reached.");
  EXPECT_EQ(eval("document.getElementById('update').disabled"), false);
  emit("zelvane://update", {{"phase", "idle"}});
  EXPECT_TRUE(hidden("update-status"));

  // "busy" answers with a fresh get_about whose status is shown.
  click("update");
  // The first get_about belongs to the load, the second to the "busy" answer. The wait only proves
  // that the second call was made, so the pump gives its answer time to reach the page.
  ASSERT_TRUE(wait_for("window.__calls.filter(function(c){return c.cmd==='get_about';}).length === 2"));
  pump(30ms);
  EXPECT_EQ(text("update-status"), "Downloading… 42%");

  click("logs");
  EXPECT_EQ(count("open_log_folder"), 1);
  key(GDK_KEY_Escape);
  EXPECT_EQ(eval("window.__closed"), 1);
}

TEST_F(SmallWindows, AboutCheckOutcomesAndNoSelfUpdate) {
  // Each row pairs an answer to check_update with the status it must give: a null result means no
  // newer version, an object names one, and an error is either a state of its own (managed) or a
  // reason added to the general failure text.
  const std::vector<std::pair<json, std::string>> table = {
      {{{"ok", nullptr}}, "Zelvane Tarsel is up to date."},
      {{{"ok", {{"version", "1.2.0"}, {"notes", nullptr}}}}, "New version 1.2.0 is ready."},
      {{{"err", "managed"}}, "Updates are managed by your organization."},
      {{{"err", "signature"}}, "Could not check for updates. The package signature could not be verified."},
  };
  for (const auto& [answer, want] : table) {
    PageOptions o;
    o.answers = {{"get_about", {{"ok", about_answer(true, {{"phase", "idle"}})}}}, {"check_update", answer}};
    load("about.html", o);
    EXPECT_TRUE(hidden("update-status"));
    click("update");
    pump(30ms);
    EXPECT_EQ(text("update-status"), want);
    EXPECT_EQ(eval("document.getElementById('update').disabled"), false);
  }
  PageOptions o;
  o.languages = {"ar"};
  o.answers = {{"get_about", {{"ok", about_answer(false, {{"phase", "checking"}})}}}};
  load("about.html", o);
  EXPECT_TRUE(hidden("update"));
  EXPECT_TRUE(hidden("update-status"));
  // An event must not bring the status back either when the program does not update itself.
  emit("zelvane://update", {{"phase", "checking"}});
  EXPECT_TRUE(hidden("update-status"));
  EXPECT_EQ(eval("document.documentElement.dir"), "rtl");
  screenshot("about-ar-light");
}

TEST_F(SmallWindows, QuickReplySendsOnceTrimmedAndShowsTextsPlain) {
  PageOptions o;
  o.width = 380;
  o.height = 210;
  // A pending answer keeps the first send open until settle(), which is what lets the later Enter
  // and submit fall into the time of a running send.
  o.answers = {{"quick_reply", {{"pending", true}}}};
  // The query is percent-encoded: tag%3A7 reaches the page as tag:7, and the title and body decode
  // to real tags, which must show as typed.
  load("reply.html?key=tag%3A7&title=%3Cb%3EAda%3C%2Fb%3E&body=hi%20%3Cimg%20src%3Dx%3E&lang=de", o);
  EXPECT_EQ(text("title"), "<b>Ada</b>");
  EXPECT_EQ(text("quote"), "hi <img src=x>");
  EXPECT_EQ(eval("document.querySelectorAll('#title *, #quote *').length"), 0);
  EXPECT_EQ(eval("document.title"), "Antworten — <b>Ada</b>");
  EXPECT_EQ(eval("document.activeElement.id"), "text");

  // White space only through Enter: the empty text, nothing sent.
  eval("document.getElementById('text').value = '  \\n '; true");
  key(GDK_KEY_Return);
  EXPECT_EQ(text("error"), "Die Antwort darf nicht leer sein.");
  EXPECT_EQ(count("quick_reply"), 0);

  // Shift+Enter adds a line; Enter sends; a second Enter and a click while
  // the first send is under way send nothing more.
  eval("var t=document.getElementById('text'); t.value='  Hallo'; t.setSelectionRange(7,7); true");
  // The caret was put at 7, the length of two spaces and "Hallo", so the new line lands at the end
  // of the text.
  key(GDK_KEY_Return, GDK_SHIFT_MASK);
  EXPECT_EQ(eval("document.getElementById('text').value"), "  Hallo\n");
  EXPECT_EQ(count("quick_reply"), 0);
  key(GDK_KEY_Return);
  key(GDK_KEY_Return);
  // requestSubmit() fires the form's submit event as its button would, while submit() would skip
  // the page's handler.
  eval("document.getElementById('form').requestSubmit(); true");
  pump(30ms);
  EXPECT_EQ(count("quick_reply"), 1);
  // The field held "  Hallo" and a line break; the command carries the trimmed "Hallo" and the
  // decoded key.
  EXPECT_EQ(calls().back(), json({{"cmd", "quick_reply"}, {"args", {{"key", "tag:7"}, {"text", "Hallo"}}}}));

  // A failure lets the user try again.
  settle("quick_reply", false, "unknown");
  EXPECT_EQ(text("error"), "Senden fehlgeschlagen. Erneut versuchen.");
  EXPECT_EQ(eval("document.getElementById('send').disabled"), false);
  // The text has to survive the failure: Enter sends it again without retyping, which makes the
  // count 2.
  key(GDK_KEY_Return);
  EXPECT_EQ(count("quick_reply"), 2);

  key(GDK_KEY_Escape);
  EXPECT_EQ(eval("window.__closed"), 1);
  click("cancel");
  // Closing is only counted here and the page stays loaded, so Cancel can still be tried after
  // Escape; neither of them sends the reply.
  EXPECT_EQ(eval("window.__closed"), 2);
  EXPECT_EQ(count("quick_reply"), 2);
}

TEST_F(SmallWindows, QuickReplyLanguageFromEngineAndArabic) {
  PageOptions o;
  o.languages = {"tr-TR"};
  load("reply.html?key=k", o);
  EXPECT_EQ(text("send"), "Gönder");
  // The engine still reports tr-TR here, so this shows that lang in the query wins over the
  // engine's languages.
  load("reply.html?key=k&lang=ar", o);
  EXPECT_EQ(eval("document.documentElement.dir"), "rtl");
  EXPECT_EQ(text("send"), "إرسال");
}

TEST_F(SmallWindows, CallDefaultsWithoutQuery) {
  load("call.html");
  EXPECT_EQ(text("caller"), "");
  EXPECT_EQ(text("avatar"), "?");
  EXPECT_EQ(eval("document.title"), "Zelvane Tarsel —");  // the engine trims the trailing space
  EXPECT_EQ(text("answer"), "Yanıtla");
  EXPECT_EQ(text("decline"), "Reddet");
  EXPECT_TRUE(hidden("video"));
  // "tr/" means the language is tr and dir is empty, as nothing asked for right to left.
  EXPECT_EQ(eval("document.documentElement.lang + '/' + document.documentElement.dir"), "tr/");
  EXPECT_EQ(eval("document.activeElement.id"), "answer");
}

TEST_F(SmallWindows, CallTextsArePlainAndAvatarIsLocaleFree) {
  PageOptions o;
  o.width = 360;
  o.height = 150;
  load("call.html?id=c1&caller=%20%20i%C5%9Fik%20%3Cb%3EX%3C%2Fb%3E&video=1&lang=ar&l_incoming=Video%20call"
       "&l_answer=&l_video=Cam&l_decline=No",
       o);
  // The avatar skips the two leading spaces and turns i into a plain I; Turkish casing would give
  // a dotted İ.
  EXPECT_EQ(text("avatar"), "I");
  EXPECT_EQ(text("caller"), "  işik <b>X</b>");
  EXPECT_EQ(eval("document.querySelectorAll('#caller *').length"), 0);
  EXPECT_EQ(text("answer"), "Yanıtla");  // an empty label falls back
  EXPECT_EQ(text("video"), "Cam");
  EXPECT_EQ(eval("document.documentElement.dir"), "rtl");
  // The video flag is compared with "1" and not read as a truth value, so neither "true" nor "0"
  // shows the button.
  for (const char* v : {"true", "0"}) {
    load(std::string("call.html?video=") + v);
    EXPECT_TRUE(hidden("video")) << v;
  }
  load("call.html?lang=AR");
  EXPECT_NE(eval("document.documentElement.dir"), "rtl");
}

TEST_F(SmallWindows, CallOneKeyPressSendsExactlyOneAction) {
  const std::string page = "call.html?id=c9&caller=Ada&video=1";
  // The wanted value is a list of one action. If Enter both pressed the focused button and ran a
  // key handler of the page, the list would hold two and the case would fail.
  struct Case { std::string focus; unsigned keyval; json want; };
  const std::vector<Case> cases = {
      {"#answer", GDK_KEY_Return, {"answer"}},
      {"#decline", GDK_KEY_Return, {"decline"}},
      {"#video", GDK_KEY_Return, {"answer-video"}},
      {"#video", GDK_KEY_Escape, {"decline"}},
      {"body", GDK_KEY_Return, {"answer"}},
  };
  for (const auto& c : cases) {
    load(page);
    // The answer button has the focus after loading, so it must lose it before Enter can be tried
    // with no button focused.
    if (c.focus == "body") eval("document.activeElement.blur(); true");
    else focus(c.focus);
    key(c.keyval);
    EXPECT_EQ(call_args(), c.want) << c.focus << " " << c.keyval;
  }
  load(page);
  click("answer");
  click("video");
  click("decline");
  EXPECT_EQ(calls()[0], json({{"cmd", "call_action"}, {"args", {{"callId", "c9"}, {"action", "answer"}}}}));
  // The page does not lock itself after the first action: three clicks send three actions, in
  // click order.
  EXPECT_EQ(call_args(), json({"answer", "answer-video", "decline"}));
}

TEST_F(SmallWindows, CallRingsEveryThreeSecondsForOneMinute) {
  PageOptions o;
  o.fake_timers = true;
  load("call.html?ring=1", o);
  auto bursts = [&] { return eval("window.__tones.length").get<int>() / 4; };  // 2 pulses x 2 tones
  EXPECT_EQ(bursts(), 1);
  EXPECT_EQ(eval("window.__tones.slice(0,2).map(function(t){return t.f;})"), json({440, 480}));
  advance(3000ms);
  EXPECT_EQ(bursts(), 2);
  // This brings the clock to 60 s. Bursts at 0, 3, ..., 57 s make 20, and one more at 60 s would
  // make 21.
  advance(57000ms);
  EXPECT_EQ(bursts(), 20);  // 0 s, 3 s, ..., 57 s
  advance(30000ms);
  EXPECT_EQ(bursts(), 20);

  // As with video, the flag must be exactly "1"; "true" stays silent.
  load("call.html?ring=true", o);
  EXPECT_EQ(eval("window.__tones.length"), 0);
}

TEST_F(SmallWindows, BannerTextsAndStop) {
  PageOptions o;
  o.width = 520;
  o.height = 48;
  // The plus signs of the hotkey are sent as %2B, because a bare plus in a form-encoded query
  // reads as a space.
  load("control.html?lang=ar&text=%3Cb%3EAda%3C%2Fb%3E%20controls&stop=Stop&hotkey=Ctrl%2BAlt%2BShift%2BX", o);
  EXPECT_EQ(text("text"), "<b>Ada</b> controls");
  EXPECT_EQ(eval("document.querySelectorAll('#text *').length"), 0);
  EXPECT_EQ(text("key"), "Ctrl+Alt+Shift+X");
  EXPECT_EQ(eval("document.title"), "<b>Ada</b> controls");
  EXPECT_EQ(eval("document.documentElement.dir"), "rtl");
  click("stop");
  click("stop");
  // The button stays usable after a click, so a second click sends a second stop.
  EXPECT_EQ(calls(), json::parse(R"([{"cmd":"control_stop","args":{}},{"cmd":"control_stop","args":{}}])"));

  load("control.html");
  EXPECT_EQ(text("stop"), "Durdur");
  EXPECT_EQ(text("key"), "");
  EXPECT_EQ(eval("document.title"), "Zelvane Tarsel");
  PageOptions none;
  none.shell = false;
  load("control.html", none);
  click("stop");  // nothing to call, nothing breaks
  EXPECT_EQ(text("stop"), "Durdur");
}

}  // namespace
}  // namespace zelvane::test
