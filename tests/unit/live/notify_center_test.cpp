/*
 * Exercises the path from a live event to a desktop notification, using a notifier that only
 * records and a clock moved by hand. Fixture wires both into a shell::State, and Bg supplies the
 * connection data that a DispatchContext points into. Tests enter through show_notification,
 * dispatch_event or the user commands, then look at the recorded notifications, the history and
 * the fields of Bg. Because time is faked, the dedup window and the summary interval are checked
 * at chosen instants without real waiting for them to pass.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "live/dispatch.hpp"
#include "live/notification.hpp"
#include "shell/state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_subsystems.hpp"
#include "support/process.hpp"

namespace zelvane::live {
namespace {

// Keeps shown notifications and closed tags in call order. The mutex is there because a summary
// can arrive while the test thread is polling the list.
class RecordingNotifier final : public Notifier {
 public:
  NotifierCaps capabilities() const override { return {true, false, true}; }
  core::Status show(const Notification& n) override {
    std::lock_guard lock(mu);
    shown.push_back(n);
    return {};
  }
  void close(const std::string& tag) override {
    std::lock_guard lock(mu);
    closed.push_back(tag);
  }
  const char* backend_name() const override { return "recording"; }
  void set_default_icon(std::optional<std::string>) override {}

  std::mutex mu;
  std::vector<Notification> shown;
  std::vector<std::string> closed;
};

struct Fixture {
  // The subsystems are connected before the centre is installed. The centre receives a pointer to
  // the fixture's clock, so the clock has to outlive it.
  explicit Fixture(core::Managed managed = {}) : state(make_init(std::move(managed))) {
    subsystems.connect(state);
    install_notify_center(state, notifier, &clock);
  }
  // Static so that a test can also build a State with no notify centre installed.
  static shell::State::Init make_init(core::Managed managed) {
    shell::State::Init init;
    init.managed = std::move(managed);
    init.lang = core::Lang::En;
    return init;
  }
  Notification note(std::string tag, bool urgent = false) {
    Notification n;
    n.tag = std::move(tag);
    n.title = "t";
    n.urgent = urgent;
    return n;
  }
  std::vector<std::string> shown_tags() {
    std::lock_guard lock(notifier->mu);
    std::vector<std::string> out;
    // Summaries share the tag "summary", so the title is listed instead; it carries the count the
    // tests compare.
    for (const auto& n : notifier->shown) out.push_back(n.tag == "summary" ? n.title : n.tag);
    return out;
  }

  // Members are destroyed in reverse order. With state declared last it goes first, while the
  // clock, notifier and subsystems it was wired to still exist.
  test::FakeClock clock;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  test::FakeSubsystems subsystems;
  shell::State state;
};

TEST(NotifyCenter, DeduplicatesWithinTenMinutes) {
  Fixture f;
  // The three notes differ in tag but share the key "k", so the key alone decides.
  show_notification(f.state, f.note("a"), "k", {});
  f.clock.advance(std::chrono::seconds(600));
  show_notification(f.state, f.note("b"), "k", {});  // exactly 600 s: still a repeat
  f.clock.advance(std::chrono::nanoseconds(1));
  // Shown one nanosecond past the window that began with "a". The suppressed "b" therefore did not
  // restart the window, or this one would be held back too.
  show_notification(f.state, f.note("c"), "k", {});
  EXPECT_EQ(f.shown_tags(), (std::vector<std::string>{"a", "c"}));
  // The repeat still replaced its tag's history entry.
  EXPECT_TRUE(f.state.notification_history->find("b"));
}

// A flood: five are shown, then one summary at once; further summaries wait
// for the interval, and the one that ends the flood carries its final count.
TEST(NotifyCenter, FloodSendsOneSummaryPerIntervalWithTheFinalCount) {
  Fixture f;
  // With an empty key nothing counts as a repeat. n0 to n4 are shown, n5 triggers the first
  // summary, and the other 394 are only counted.
  for (int i = 0; i < 400; ++i) show_notification(f.state, f.note("n" + std::to_string(i)), "", {});
  show_notification(f.state, f.note("call", true), "", {});  // urgent: shown even now
  const std::vector<std::string> first = {"n0", "n1", "n2", "n3", "n4", "1 more notifications", "call"};
  EXPECT_EQ(f.shown_tags(), first);
  f.clock.advance(NotifyCenter::kSummaryInterval);
  // The summary is not sent by a show call, so the test polls for up to five real seconds after
  // moving the fake clock.
  ASSERT_TRUE(test::eventually([&] { return f.shown_tags().size() == first.size() + 1; }, std::chrono::seconds(5)));
  // The count covers the whole flood, 400 - 5 = 395, not just the 394 that came after the first
  // summary.
  EXPECT_EQ(f.shown_tags().back(), "395 more notifications");
  f.clock.advance(std::chrono::seconds(11));
  // The flood is over by now, so this one is shown directly, no further summary appears and the
  // suppressed count is back at zero.
  show_notification(f.state, f.note("later"), "", {});
  auto want = first;
  want.insert(want.end(), {"395 more notifications", "later"});
  EXPECT_EQ(f.shown_tags(), want);
  EXPECT_EQ(get_notifier(f.state)->suppressed(), 0u);
}

TEST(NotifyCenter, HistoryKeepsTwoHundredAndMovesRepeats) {
  Fixture f;
  // One more than the history holds: t0, the oldest, drops out and t1 moves to the front.
  for (int i = 0; i < 201; ++i) record_shown(f.state, f.note("t" + std::to_string(i)), {});
  auto entries = f.state.notification_history->entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().tag, "t1");
  // Recording a known tag again moves its entry to the newest end and adds none, so the size stays
  // at 200.
  record_shown(f.state, f.note("t5"), {});
  entries = f.state.notification_history->entries();
  EXPECT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.back().tag, "t5");
}

TEST(NotifyCenter, ManagedSwitchStopsEventsButNotSystemNotices) {
  core::Managed managed;
  // With the switch off, an event's notification is neither shown nor put in the history, whereas
  // a system notice gets both.
  managed.notifications = false;
  Fixture f(managed);
  show_notification(f.state, f.note("ev"), "", {});
  notify_system(f.state, "sys", "Title", "Body");
  EXPECT_EQ(f.shown_tags(), (std::vector<std::string>{"sys"}));
  EXPECT_FALSE(f.state.notification_history->find("ev"));
  ASSERT_TRUE(f.state.notification_history->find("sys"));
  EXPECT_EQ(f.state.notification_history->find("sys")->second.link, "/activity");
}

// A small stand-in for the connection's shared state.
struct Bg {
  std::mutex shared;
  ServerPrefs prefs;
  bool dnd = false;
  ConvMap convs;
  // Starts with a value, meaning the directory has been fetched, so that a reset by the dispatcher
  // can be seen.
  std::optional<core::SteadyTime> fetched = core::SteadyTime{};
  std::deque<ShownTag> shown;
  std::mutex prefs_mu;
  core::NotifPrefs notif_prefs;
  std::vector<std::int64_t> cursors;

  // The context holds raw pointers into this object, and its callback captures this. Bg, the state
  // and the clock must stay in place for as long as the context is used.
  DispatchContext context(shell::State& state, const core::Clock& clock) {
    DispatchContext c;
    c.shared = &shared;
    c.server_prefs = &prefs;
    c.dnd = &dnd;
    c.conversations = &convs;
    c.conv_fetched_at = &fetched;
    c.shown = &shown;
    c.notif_prefs_mu = &prefs_mu;
    c.notif_prefs = &notif_prefs;
    c.user_id = "me";
    c.app = &state;
    c.clock = &clock;
    // Collects cursors in a list in place of the cursor file, so a test sees which ones were
    // passed on.
    c.note_event_cursor = [this](std::int64_t v) { cursors.push_back(v); };
    return c;
  }
};

Json chat(const std::string& cid, const std::string& id, std::int64_t seq) {
  return {{"conversationId", cid}, {"sender", {{"id", "u2"}, {"name", "Ada"}}}, {"body", "hi"},
          {"id", id}, {"seq", seq}};
}

TEST(Dispatch, ShownTagsAndDismissals) {
  Fixture f;
  Bg bg;
  const auto ctx = bg.context(f.state, f.clock);
  EXPECT_TRUE(dispatch_event(ctx, "chat.message", chat("c1", "m1", 40), false));
  EXPECT_TRUE(dispatch_event(ctx, "chat.message", chat("c1", "m2", 42), false));
  ASSERT_EQ(bg.shown.size(), 1u);  // one entry per tag, the newer message
  // Both messages map to the tag chat:c1, so the second replaces the first, and later read markers
  // and deletions are compared with m2 and 42.
  EXPECT_EQ(bg.shown.front(), (ShownTag{"chat:c1", "m2", 42}));
  EXPECT_FALSE(bg.fetched);  // c1 was unknown: the directory is stale

  // A read marker up to 41 leaves the notification for 42.
  dispatch_event(ctx, "chat.read", Json{{"conversationId", "c1"}, {"seq", 41}, {"userId", "me"}}, false);
  EXPECT_TRUE(f.notifier->closed.empty());
  // Deleting another message leaves it; deleting m2 closes it.
  dispatch_event(ctx, "chat.update", Json{{"conversationId", "c1"}, {"id", "m1"}, {"deletedAt", "x"}}, false);
  EXPECT_TRUE(f.notifier->closed.empty());
  EXPECT_FALSE(dispatch_event(ctx, "chat.update", Json{{"conversationId", "c1"}, {"id", "m2"}, {"deletedAt", "x"}}, false));
  EXPECT_EQ(f.notifier->closed, (std::vector<std::string>{"chat:c1"}));

  // Activity "all" closes every act: tag and nothing else.
  dispatch_event(ctx, "chat.message", chat("c2", "m3", 1), false);
  dispatch_event(ctx, "notify.activity", Json{{"id", "a1"}, {"title", "x"}}, false);
  dispatch_event(ctx, "notify.activity", Json{{"id", "a2"}, {"title", "y"}}, false);
  // Drops the earlier close of chat:c1 so that only closes caused by the next event are compared.
  f.notifier->closed.clear();
  dispatch_event(ctx, "activity.read", Json{{"all", true}}, false);
  EXPECT_EQ(f.notifier->closed, (std::vector<std::string>{"act:a1", "act:a2"}));
  // Closing chat:c1 also removed its entry, which left c2, a1 and a2; the activity event then
  // takes out two of these three.
  ASSERT_EQ(bg.shown.size(), 1u);
  EXPECT_EQ(bg.shown.front().tag, "chat:c2");
}

TEST(Dispatch, CursorPrefsDndAndFocus) {
  Fixture f;
  Bg bg;
  const auto ctx = bg.context(f.state, f.clock);
  dispatch_event(ctx, "user.renamed", Json{{"cursor", 7}}, false);  // no "data": cursor stays
  // The fractional cursor is ignored. A null "data" is enough in the next line, because it is the
  // member's presence that counts, so just 8 is passed on.
  dispatch_event(ctx, "user.renamed", Json{{"cursor", 1.5}, {"data", nullptr}}, false);
  dispatch_event(ctx, "user.renamed", Json{{"cursor", 8}, {"data", nullptr}}, false);
  EXPECT_EQ(bg.cursors, (std::vector<std::int64_t>{8}));

  dispatch_event(ctx, "notify.settings", Json{{"previews", false}}, false);
  EXPECT_FALSE(bg.prefs.previews);
  // The userId equals the context's user_id, so this is the user's own presence and sets the
  // shared flag.
  dispatch_event(ctx, "chat.presence", Json{{"userId", "me"}, {"status", "dnd"}}, false);
  EXPECT_TRUE(bg.dnd);
  dispatch_event(ctx, "chat.message", chat("c1", "m1", 1), false);
  EXPECT_TRUE(f.notifier->shown.empty());  // do-not-disturb
  // Cleared by hand, since do-not-disturb would otherwise hide whether focus alone keeps the
  // message back.
  bg.dnd = false;

  f.subsystems.on_main_window_focused = [] { return true; };
  dispatch_event(ctx, "chat.message", chat("c1", "m1", 1), false);
  EXPECT_TRUE(f.notifier->shown.empty());
  EXPECT_TRUE(bg.shown.empty());  // neither shown nor remembered
  EXPECT_FALSE(dispatch_event(ctx, "nothing.here", Json::object(), false));
}

TEST(Dispatch, IncomingCallRaisesOnceAndAlwaysOpensTheWindow) {
  Fixture f;
  Bg bg;
  std::vector<windows::CallInfo> windows;
  f.subsystems.on_open_call_window = [&](const windows::CallInfo& info) { windows.push_back(info); };
  const auto ctx = bg.context(f.state, f.clock);
  const Json ring = {{"id", "call-1"}, {"me", {{"state", "ringing"}}}, {"caller", {{"name", "Bo"}}}, {"media", "video"}};
  dispatch_event(ctx, "call.ring", ring, false);
  // Thirty seconds lie well inside the ten-minute dedup window, so the second ring adds no
  // notification but still opens the window.
  f.clock.advance(std::chrono::seconds(30));
  dispatch_event(ctx, "call.ring", ring, false);
  ASSERT_EQ(f.notifier->shown.size(), 1u);
  const auto& n = f.notifier->shown[0];
  EXPECT_EQ(n.tag, "call:call-1");
  EXPECT_TRUE(n.urgent);
  ASSERT_EQ(n.actions.size(), 3u);
  EXPECT_EQ(n.actions[1].first, "answer-video");
  ASSERT_EQ(windows.size(), 2u);
  // The language comes from the fixture's State, and the label below follows from the "video"
  // medium of the ring.
  EXPECT_EQ(windows[0].lang, "en");
  EXPECT_TRUE(windows[0].ring);
  EXPECT_EQ(windows[0].labels.at("incoming"), "Incoming video call");

  dispatch_event(ctx, "call.update", Json{{"id", "call-1"}, {"state", "ended"}}, false);
  EXPECT_EQ(f.notifier->closed, (std::vector<std::string>{"call:call-1"}));
}

TEST(Dispatch, CachedPhotoIsUsedAndMissingPhotoIsFetched) {
  Fixture f;
  Bg bg;
  auto ctx = bg.context(f.state, f.clock);
  ctx.avatar_dir = "/cache";
  // A fresh .jpg is a cached photo and a fresh .none records that the user has none. u4 has
  // neither, so it alone needs a fetch.
  ctx.is_fresh_file = [](const std::filesystem::path& p) { return p == "/cache/u2.jpg" || p == "/cache/u3.none"; };
  std::vector<std::string> fetched;
  // The fetch callback is handed the notification as well. This one only notes the user, so the
  // one for u4 never reaches the notifier and three of the four are shown.
  ctx.fetch_sender_photo = [&](const std::string& user, Notification, std::string, NotifMeta) { fetched.push_back(user); };
  for (const char* actor : {"u2", "u3", "u4", "../x"}) {
    dispatch_event(ctx, "notify.activity",
                   Json{{"id", std::string("a-") + (actor[0] == '.' ? "x" : actor)}, {"title", "t"}, {"actor", {{"id", actor}}}},
                   false);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"u4"}));
  // u2 with its photo, u3 without; "../x" is no image wish and never a file name.
  ASSERT_EQ(f.notifier->shown.size(), 3u);
  EXPECT_EQ(f.notifier->shown[0].image->path, "/cache/u2.jpg");
  // u3 still has an image entry, but with no path; for the last actor there is no image entry at
  // all.
  EXPECT_FALSE(f.notifier->shown[1].image->path);
  EXPECT_FALSE(f.notifier->shown[2].image);
}

}  // namespace
}  // namespace zelvane::live

#include "live/actions.hpp"

namespace zelvane::live {
namespace {

TEST(Commands, TestNotificationAndQuickReply) {
  // This State has no notify centre installed, so the command reports an error.
  shell::State bare(Fixture::make_init({}));
  EXPECT_EQ(test_notification(bare).error().text(), "unavailable");

  core::Managed off;
  off.notifications = false;  // the test notification ignores the switch
  Fixture f(off);
  bool closed = false;
  // The hook receives the name of each call; or-ing with the old value keeps the flag set once the
  // close has been seen.
  f.subsystems.on_call = [&](const std::string& name) { closed = closed || name == "close_quick_reply_window"; };
  ASSERT_TRUE(test_notification(f.state));
  // The second run is shown again, not treated as a repeat, but reuses the same tag and so leaves
  // one history entry.
  ASSERT_TRUE(test_notification(f.state));
  EXPECT_EQ(f.state.notification_history->entries().size(), 1u);
  ASSERT_EQ(f.notifier->shown.size(), 2u);
  EXPECT_EQ(f.notifier->shown[0].body, "Connected — notifications on");

  // The tag is looked up in the history; "test" is known from the calls above. A reply of blanks
  // only counts as empty, and neither failure closes the window, so the user can try again.
  EXPECT_EQ(quick_reply(f.state, "never", "hi").error().text(), "unknown");
  EXPECT_EQ(quick_reply(f.state, "test", " \n ").error().text(), "empty");
  EXPECT_FALSE(closed);
  EXPECT_TRUE(quick_reply(f.state, "test", "hi"));  // no conversation: nothing sent, window closes
  EXPECT_TRUE(closed);
  EXPECT_FALSE(acceptable_conversation_id(""));
  // An id with path steps in it is refused, as is an empty one.
  EXPECT_FALSE(acceptable_conversation_id("a/../b"));
  EXPECT_TRUE(acceptable_conversation_id("c-1"));
}

TEST(Commands, ActivationOfAnUnknownTagShowsTheMainWindow) {
  Fixture f;
  int shown = 0;
  std::vector<std::string> routes;
  f.subsystems.on_show_main_window = [&] { ++shown; };
  f.subsystems.on_navigate_main = [&](const std::string& r) { routes.push_back(r); };
  // With no history entry there is no link to follow, so the window is shown without navigating;
  // the single route checked at the end confirms this.
  handle_notification_action(f.state, "gone", NotifDefault{});
  EXPECT_EQ(shown, 1);
  Notification n;
  n.tag = "act:a1";
  n.actions = {{"open", "Open"}};
  NotifMeta meta;
  meta.link = "/activity/a1";
  // The note goes straight into the history without being shown, which is enough for an activation
  // to find its link and actions.
  record_shown(f.state, n, meta);
  handle_notification_action(f.state, "act:a1", NotifActionKey{"Open"});  // a label stands for its key
  EXPECT_EQ(routes, (std::vector<std::string>{"/activity/a1"}));
}

}  // namespace
}  // namespace zelvane::live
