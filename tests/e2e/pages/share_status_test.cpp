// Share panel (pure functions as tables, rendering, actions, view and stored
// preference) and the secure-browser status page.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "page_fixture.hpp"

namespace zelvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Tests the share panel in share.html and the status page in sb.html through PageFixture. Panel
// tests feed one state object in, as the reply to share_panel_state or as an event, and check both
// what is drawn and which resize and action commands come back. open() always uses the fake clock,
// so the running time shown moves only with advance(); press() and attr() address buttons by
// data-key, and last() gives the newest arguments of a command, or null if it was not sent. Status
// page tests put the state into the query and compare texts, visible parts, language and line
// breaks.
class SharePanel : public ::testing::Test, public PageFixture {
 protected:
  static json payload(json state_changes = json::object()) {
    json state = {{"elapsedMs", 65000}, {"sentAt", 1700000000000}, {"speaker", "Ada <b>L</b>"}, {"mic", true},
                  {"canMic", true}, {"cam", false}, {"canCam", true}, {"hand", false}, {"canReact", true},
                  {"unread", 3},
                  {"people", {{{"name", "Ada"}, {"initials", "AL"}, {"speaking", true}},
                              {{"name", "Bo <i>x</i>"}, {"initials", ""}, {"speaking", false}}}}};
    state.update(state_changes);
    json labels = {{"title", "Sharing panel"}, {"drag", "Drag"}, {"sharing", "Sharing"},
                   {"speaking", "{name} is speaking"}, {"quiet", "Nobody speaks"}, {"micOff", "Mute"},
                   {"micOn", "Unmute"}, {"micBlocked", "Mic blocked"}, {"camOff", "Camera off"},
                   {"camOn", "Camera on"}, {"camBlocked", "Camera blocked"}, {"handDown", "Lower hand"},
                   {"handUp", "Raise hand"}, {"react", "React"}, {"reactions", "Reactions"}, {"r0", "Like"},
                   {"reactOff", "Reactions are off"}, {"chat", "chat"}, {"chatUnread", "Chat ({n} unread)"},
                   {"peopleShow", "Show people"}, {"peopleHide", "Hide people"}, {"focus", "Show meeting"},
                   {"stop", "Stop sharing"}, {"leave", "Leave"}, {"leaveAsk", "Leave the meeting?"},
                   {"leaveYes", "Leave"}, {"cancel", "Cancel"}, {"collapse", "Collapse"}, {"expand", "Expand"}};
    return {{"state", state}, {"labels", labels}, {"lang", "en"}, {"rtl", false}};
  }
  void open(const json& state_reply, PageOptions o = {}) {
    o.fake_timers = true;
    o.width = 560;
    o.height = 200;
    o.answers["share_panel_state"] = {{"ok", state_reply}};
    load("share.html", o);
  }
  json keys() { return eval("Array.prototype.map.call(document.querySelectorAll('#app [data-key]'),function(e){return e.getAttribute('data-key');})"); }
  json attr(const std::string& key, const std::string& name) {
    return eval("document.querySelector('[data-key=\"" + key + "\"]').getAttribute('" + name + "')");
  }
  void press(const std::string& key) {
    eval("document.querySelector('[data-key=\"" + key + "\"]').click(); true");
    pump(20ms);
  }
  json last(const std::string& cmd) {
    json found = nullptr;
    for (const auto& c : calls())
      if (c["cmd"] == cmd) found = c["args"];
    return found;
  }
};

TEST_F(SharePanel, PureFunctionsAsTables) {
  // The null reply gives the panel no state; the page is loaded just for its functions.
  open(nullptr);
  // 3909000 ms are 3909 seconds, or 1 h 5 min 9 s, hence "1:05:09"; a negative time shows as zero
  // and hours may exceed two digits. elapsed adds the time since sentAt, 10000 + (4000 - 1000) =
  // 13000, and adds nothing when sentAt lies in the future.
  struct Case { std::string expr; json want; };
  // fill leaves the unknown {x} alone but empties {n} when it has no value. The panel is 56 high,
  // a tray adds 48 and the people strip 84, so both give 188; collapsed ignores the two. Stored
  // preferences that are missing, malformed or not real booleans count as false.
  const std::vector<Case> cases = {
      {"[0,65000,3909000,-5,360000000].map(ZelvaneShare.formatDuration)", {"00:00", "01:05", "1:05:09", "00:00", "100:00:00"}},
      {"ZelvaneShare.elapsed({elapsedMs:10000,sentAt:1000},4000)", 13000},
      {"ZelvaneShare.elapsed({elapsedMs:10000,sentAt:5000},4000)", 10000},
      {"ZelvaneShare.elapsed({},4000)", 0},
      {"ZelvaneShare.fill('<b>{name}</b> {x} {n}',{name:'A'})", "<b>A</b> {x} "},
      {"ZelvaneShare.fill(undefined,{})", ""},
      {"ZelvaneShare.panelSize({collapsed:true,people:true,tray:'react'})", {{"width", 236}, {"height", 56}}},
      {"ZelvaneShare.panelSize({collapsed:false,people:false,tray:null})", {{"width", 560}, {"height", 56}}},
      {"ZelvaneShare.panelSize({collapsed:false,people:true,tray:'leave'})", {{"width", 560}, {"height", 188}}},
      {"ZelvaneShare.loadPrefs({getItem:function(){return '{\"collapsed\":true,\"people\":true}';}})",
       {{"collapsed", true}, {"people", true}}},
      {"ZelvaneShare.loadPrefs({getItem:function(){return '{nope';}})", {{"collapsed", false}, {"people", false}}},
      {"ZelvaneShare.loadPrefs({getItem:function(){return null;}})", {{"collapsed", false}, {"people", false}}},
      {"ZelvaneShare.loadPrefs({getItem:function(){return '{\"collapsed\":\"true\"}';}})",
       {{"collapsed", false}, {"people", false}}},
      {"Object.keys(window.SHARE_ICONS).length", 15},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST_F(SharePanel, DrawsStateAsPlainTextAndResizes) {
  open(payload());
  // Exact equality: the panel asks for its state once, then asks for its size once, and sends
  // nothing else on load.
  EXPECT_EQ(commands(), (std::vector<std::string>{"share_panel_state", "share_panel_resize"}));
  EXPECT_EQ(last("share_panel_resize"), json({{"width", 560}, {"height", 56}}));
  EXPECT_EQ(keys(), json({"mic", "cam", "hand", "react", "chat", "people", "focus", "stop", "leave", "collapse"}));
  EXPECT_EQ(eval("document.querySelector('.line2').textContent"), "Ada <b>L</b> is speaking");
  // The speaker's name contains markup. No child elements in the line means that it was inserted
  // as text and not parsed.
  EXPECT_EQ(eval("document.querySelectorAll('.line2 *').length"), 0);
  // The payload's sentAt equals the start of the fake clock, so no time has been added yet and
  // 65000 ms show as 01:05.
  EXPECT_EQ(eval("document.querySelector('.line1').textContent"), "Sharing · 01:05");
  EXPECT_EQ(attr("chat", "aria-label"), "Chat (3 unread)");
  EXPECT_EQ(eval("document.querySelector('.badge').textContent"), "3");
  EXPECT_EQ(attr("cam", "class"), "btn off");
  EXPECT_EQ(eval("document.title"), "Sharing panel");
  EXPECT_EQ(eval("document.querySelector('.status').hasAttribute('data-shell-drag-region')"), true);
  // The clock runs on without rebuilding the panel.
  eval("document.querySelector('[data-key=mic]').id = 'kept'; true");
  // Two seconds on top of 65 give 01:07. The id put on the button by hand survives only if the
  // button was not built anew, so this catches a redraw on each tick.
  advance(2000ms);
  EXPECT_EQ(eval("document.querySelector('.time').textContent"), "01:07");
  EXPECT_EQ(eval("!!document.getElementById('kept')"), true);

  // Unread above 99, none, and a blocked microphone.
  emit("zelvane://share-panel-state", payload({{"unread", 100}}));
  EXPECT_EQ(eval("document.querySelector('.badge').textContent"), "99+");
  emit("zelvane://share-panel-state", payload({{"unread", 0}, {"mic", false}, {"canMic", false}}));
  // With nothing unread the badge is removed, and the label switches from the counting text to the
  // plain one.
  EXPECT_EQ(eval("document.querySelector('.badge')"), nullptr);
  EXPECT_EQ(attr("chat", "aria-label"), "chat");
  EXPECT_EQ(attr("mic", "aria-label"), "Mic blocked");
  // Pressed stands for muted here: mic is false, so the value is "true" even though the button is
  // disabled.
  EXPECT_EQ(attr("mic", "aria-pressed"), "true");
  EXPECT_EQ(eval("document.querySelector('[data-key=mic]').disabled"), true);
  EXPECT_EQ(attr("mic", "class"), "btn off");
  // A payload without state is ignored.
  emit("zelvane://share-panel-state", {{"labels", json::object()}});
  // All ten buttons from the earlier drawing are still there.
  EXPECT_EQ(eval("document.querySelectorAll('.btn').length"), 10);
}

TEST_F(SharePanel, ActionsTraysAndStrip) {
  open(payload());
  clear_calls();
  // The actions all differ, so a press that sent nothing would leave the previous action as the
  // last one and fail the comparison.
  for (const auto& [key, action] : std::vector<std::pair<std::string, std::string>>{
           {"mic", "toggle_mic"}, {"cam", "toggle_cam"}, {"hand", "toggle_hand"}, {"chat", "open_chat"},
           {"focus", "focus"}, {"stop", "stop_share"}}) {
    press(key);
    EXPECT_EQ(last("share_panel_action"), json({{"action", action}, {"emoji", nullptr}})) << key;
  }
  press("react");
  // 56 for the panel plus 48 for the reaction tray.
  EXPECT_EQ(last("share_panel_resize"), json({{"width", 560}, {"height", 104}}));
  EXPECT_EQ(attr("r0", "aria-label"), "Like");
  // The labels name r0 but not r1, which is why r1 exercises the fallback.
  EXPECT_EQ(attr("r1", "aria-label"), "\xE2\x9D\xA4\xEF\xB8\x8F");  // unnamed: the emoji itself
  press("r1");
  EXPECT_EQ(last("share_panel_action"), json({{"action", "react"}, {"emoji", "\xE2\x9D\xA4\xEF\xB8\x8F"}}));
  EXPECT_EQ(eval("!!document.querySelector('[data-key=r0]')"), true);  // the tray stays open
  // Opening the leave tray closes the reaction tray.
  press("leave");
  EXPECT_EQ(eval("!!document.querySelector('[data-key=r0]')"), false);
  EXPECT_EQ(attr("leave", "aria-pressed"), "true");
  // The first press on leave only opened the question; this one sends the action. The tray remains
  // open afterwards, as the next press on leave-no needs its button.
  press("leave-yes");
  EXPECT_EQ(last("share_panel_action"), json({{"action", "leave"}, {"emoji", nullptr}}));
  press("leave-no");
  EXPECT_EQ(eval("!!document.querySelector('[data-key=leave-yes]')"), false);
  // Strip: names as plain text, "?" for missing initials.
  press("people");
  // 56 plus 84 for the people strip; the leave tray is closed again and adds nothing.
  EXPECT_EQ(last("share_panel_resize"), json({{"width", 560}, {"height", 140}}));
  // The text of a thumb is the initials followed by the name, so "AL" and "Ada" read as "ALAda".
  // The second person has empty initials and markup in the name, which must appear literally.
  EXPECT_EQ(eval("Array.prototype.map.call(document.querySelectorAll('.thumb'),function(t){return t.className+'|'+t.textContent;})"),
            json({"thumb speaking|ALAda", "thumb|?Bo <i>x</i>"}));
  screenshot("share-full-people");
  // Escape closes an open tray, and does nothing without one.
  press("react");
  key(GDK_KEY_Escape);
  // With strip and tray open the height was 188, so 140 shows that Escape closed the tray and left
  // the strip alone.
  EXPECT_EQ(last("share_panel_resize"), json({{"width", 560}, {"height", 140}}));
  EXPECT_EQ(eval("!!document.querySelector('[data-key=r0]')"), false);
  const auto before = calls().size();
  key(GDK_KEY_Escape);
  // Comparing the number of calls also catches a needless resize, which last() could not reveal
  // because the size would be the same.
  EXPECT_EQ(calls().size(), before);
  // Collapse (tray closed), then expand restores the strip.
  press("react");
  // Collapsing while the reaction tray is open is the point here: the expanded size below is 140
  // and not 188, so the tray does not come back while the strip does.
  press("collapse");
  EXPECT_EQ(last("share_panel_resize"), json({{"width", 236}, {"height", 56}}));
  EXPECT_EQ(keys(), json({"mic", "stop", "expand"}));
  EXPECT_EQ(eval("document.querySelector('.line1').textContent"), "01:05");
  screenshot("share-collapsed");
  press("expand");
  EXPECT_EQ(last("share_panel_resize"), json({{"width", 560}, {"height", 140}}));
  EXPECT_EQ(eval("!!document.querySelector('.people')"), true);
}

TEST_F(SharePanel, FocusSurvivesRerenderAndPreferenceIsStored) {
  open(payload());
  // A new state can replace the button that has the focus. The panel has to give the focus to the
  // button with the same key, or keyboard users would lose their place.
  eval("document.querySelector('[data-key=hand]').focus(); true");
  press("hand");
  emit("zelvane://share-panel-state", payload({{"hand", true}}));
  EXPECT_EQ(eval("document.activeElement.getAttribute('data-key')"), "hand");
  EXPECT_EQ(attr("hand", "class"), "btn hand");
  press("people");
  press("collapse");
  EXPECT_EQ(eval("localStorage.getItem('zelvane.sharePanel')"), "{\"collapsed\":true,\"people\":true}");
  // The next panel in the same session starts collapsed.
  navigate("share.html");
  EXPECT_EQ(last("share_panel_resize"), json({{"width", 236}, {"height", 56}}));
}

TEST_F(SharePanel, NoShellDrawsNothingAndEventBeatsStateReply) {
  PageOptions none;
  none.shell = false;
  // Without the bridge the prepared answer is never used, and the panel must stay empty.
  open(nullptr, none);
  EXPECT_EQ(eval("document.getElementById('app').childNodes.length"), 0);

  PageOptions o;
  o.fake_timers = true;
  // Holding the reply back lets the event overtake it. load() is called directly because open()
  // would replace this entry with an immediate answer.
  o.answers["share_panel_state"] = {{"pending", true}};
  load("share.html", o);
  json p = payload();
  p["rtl"] = true;
  p["lang"] = "ar";
  emit("zelvane://share-panel-state", p);
  // The late reply has no speaker, is left to right and in English. If the page applied it, the
  // direction, language and speaker line checked below would all change.
  settle("share_panel_state", true, payload({{"speaker", ""}}));
  EXPECT_EQ(eval("document.documentElement.dir + '/' + document.documentElement.lang"), "rtl/ar");
  EXPECT_EQ(eval("document.querySelector('.line2').textContent"), "Ada <b>L</b> is speaking");
  EXPECT_EQ(last("share_panel_resize"), json({{"width", 560}, {"height", 56}}));
}

class StatusPage : public ::testing::Test, public PageFixture {};

TEST_F(StatusPage, StatesTextsAndBack) {
  struct Case { std::string query; std::string title; std::string body; bool spin; bool back; };
  // An empty query is treated as blocked by policy. The spinner belongs to checking alone, and
  // Back shows for unavailable even without history.
  const std::vector<Case> cases = {
      {"", "This site is blocked", "Your organization's secure browsing policy does not allow access to this address.", false, false},
      {"?state=blocked&host=a.example&reason=policy", "This site is blocked",
       "Your organization's secure browsing policy does not allow access to this address.", false, false},
      {"?state=blocked&host=a.example&reason=gateway_required", "This site is blocked",
       "This site can only be opened through the corporate gateway.", false, false},
      {"?state=checking&host=a.example&reason=", "Checking access…", "", true, false},
      {"?state=unavailable&host=a.example&reason=", "Access could not be verified",
       "Zelvane Tarsel is not responding. Check your connection and try again.", false, true},
      {"?state=locked&host=a.example&reason=timeout", "Session ended",
       "The secure browser session ended due to inactivity.", false, false},
  };
  for (const auto& c : cases) {
    // Each load creates a new view without history, which is why the blocked cases here offer no
    // Back.
    load("sb.html" + c.query);
    EXPECT_EQ(text("title"), c.title) << c.query;
    EXPECT_EQ(text("body"), c.body) << c.query;
    EXPECT_EQ(!hidden("spin"), c.spin) << c.query;
    EXPECT_EQ(!hidden("back"), c.back) << c.query;
    EXPECT_EQ(eval("document.title"), c.title);
  }
  // With history, the blocked case offers Back, and Back goes there.
  load("sb.html?state=checking&host=a.example&reason=");
  // navigate() adds a history entry in the same view. The host is percent-encoded markup that the
  // page must decode and show as plain text.
  navigate("sb.html?state=blocked&host=%3Cb%3Ea%3C%2Fb%3E&reason=policy");
  EXPECT_FALSE(hidden("back"));
  EXPECT_EQ(text("host"), "<b>a</b>");
  EXPECT_EQ(eval("document.querySelectorAll('#host *').length"), 0);
  click("back");
  // Going back is asynchronous, so the test waits until the address has the earlier query again.
  ASSERT_TRUE(wait_for("location.search.indexOf('checking') >= 0"));
}

TEST_F(StatusPage, LanguageAndLongHost) {
  // The region is ignored and so is the case: de-AT gives German and AR-eg Arabic. pt-BR has no
  // texts and falls back to English.
  const std::vector<std::tuple<std::string, std::string, std::string>> langs = {
      {"de-AT", "de", "Diese Website ist gesperrt"}, {"pt-BR", "en", "This site is blocked"},
      {"AR-eg", "ar", "تم حظر هذا الموقع"}};
  for (const auto& [tag, lang, title] : langs) {
    PageOptions o;
    o.languages = {tag};
    load("sb.html?state=blocked", o);
    EXPECT_EQ(eval("document.documentElement.lang"), lang) << tag;
    EXPECT_EQ(eval("document.documentElement.dir"), lang == "ar" ? "rtl" : "ltr") << tag;
    EXPECT_EQ(text("title"), title) << tag;
  }
  PageOptions o;
  o.width = 640;
  o.height = 480;
  load("sb.html?state=blocked&host=" + std::string(300, 'h') + "&reason=policy", o);
  // The 300 letters are cut to 253. size() counts bytes, which equals characters here because the
  // host is plain ASCII.
  EXPECT_EQ(text("host").size(), 253u);
  EXPECT_LE(eval("document.querySelector('main').getBoundingClientRect().width").get<double>(), 460.0);
  // The long host wraps inside the box.
  EXPECT_GT(eval("(function () { var r = document.createRange(); r.selectNodeContents(document.getElementById('host'));"
                 " var tops = {}; Array.prototype.forEach.call(r.getClientRects(), function (x) {"
                 " tops[Math.round(x.top)] = 1; }); return Object.keys(tops).length; })()").get<int>(), 1);
}

// Only what does not fit on a line may break: every ordinary word of the
// texts stays on one line, in each language's two longest bodies.
TEST_F(StatusPage, OrdinaryWordsNeverBreak) {
  // For each run of non-space characters a range is laid over the word and the distinct tops of
  // its rectangles are counted. One top means one line; a word split over two lines has two and is
  // returned. Rounding keeps fractions of a pixel from counting as another line.
  const char* kBrokenWords = R"JS((function () {
    var out = [];
    ['title', 'host', 'body'].forEach(function (id) {
      var node = document.getElementById(id).firstChild;
      if (!node) return;
      var re = /\S+/g, m;
      while ((m = re.exec(node.textContent))) {
        var r = document.createRange();
        r.setStart(node, m.index);
        r.setEnd(node, m.index + m[0].length);
        var tops = {};
        Array.prototype.forEach.call(r.getClientRects(), function (x) { tops[Math.round(x.top)] = 1; });
        if (Object.keys(tops).length > 1) out.push(m[0]);
      }
    });
    return out;
  })())JS";
  for (const std::string tag : {"en", "de", "tr", "ar"}) {
    for (const std::string query : {"state=blocked&host=intranet.example.com&reason=policy",
                                    "state=unavailable&host=intranet.example.com&reason="}) {
      PageOptions o;
      o.languages = {tag};
      // The same narrow window as in the long host test, so that the texts have to wrap.
      o.width = 640;
      o.height = 480;
      load("sb.html?" + query, o);
      // Comparing with an empty array makes a failure print the broken words themselves.
      EXPECT_EQ(eval(kBrokenWords), nlohmann::json::array()) << tag << " " << query;
    }
  }
}

}  // namespace
}  // namespace zelvane::test
