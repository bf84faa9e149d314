// The freedesktop notifier against a notification-server stand-in on the
// private session bus, written here with GDBus so that each test decides
// when ActionInvoked and NotificationClosed are sent.
#include "live/notifier_linux.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/file_log.hpp"
#include "support/notify_daemon.hpp"
#include "support/temp_dir.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "support/process.hpp"

namespace zelvane::live {
namespace {

using Daemon = test::NotifyDaemon;
using Sent = test::SentNotification;

// Collects what the notifier reports. The mutex is there because the callback need not run on the
// test's thread. The tests read got without the lock, but not before size() has shown the expected
// count.
struct Actions {
  std::mutex mu;
  std::vector<std::pair<std::string, NotifAction>> got;
  // The returned function holds a bare this, so the Actions object must outlive the notifier. The
  // tests declare it first, which makes it the later one to be destroyed.
  LinuxNotifier::OnAction callback() {
    return [this](std::string tag, NotifAction a) {
      std::lock_guard lock(mu);
      got.emplace_back(std::move(tag), std::move(a));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The markup characters show which fields get escaped. The body's ready-made &amp; must come out
// as &amp;amp;, so text that looks escaped is still taken literally. The fourth action is one more
// than the tests expect to be sent.
Notification note(std::string tag) {
  Notification n;
  n.tag = std::move(tag);
  n.title = "A <b> & title";
  n.body = "x & <y> &amp;";
  n.actions = {{"a1", "One"}, {"a2", "Two"}, {"a3", "Three"}, {"a4", "Four"}};
  return n;
}

TEST(LinuxNotifier, SendsTheNotificationWithItsHintsAndActions) {
  Daemon daemon(true);
  Actions actions;
  auto notifier = LinuxNotifier::create(actions.callback(), {.bus_address = daemon.address()});
  // Creation does not wait for the server's answer, so capabilities() can still report no actions
  // here. flush() has to come before the checks.
  notifier->flush();
  ASSERT_TRUE(notifier->capabilities().actions);
  EXPECT_FALSE(notifier->capabilities().inline_reply);

  Notification loud = note("t1");
  Notification quiet = note("t2");
  quiet.silent = true;
  quiet.urgent = true;
  quiet.category = "x-zelvane.call";
  quiet.image = NotifImage{"u", "/tmp/u.png"};
  ASSERT_TRUE(notifier->show(loud));
  ASSERT_TRUE(notifier->show(quiet));
  ASSERT_TRUE(test::eventually([&] { return daemon.sent().size() == 2; }));
  const auto sent = daemon.sent();
  EXPECT_EQ(sent[0].summary, "A <b> & title");
  EXPECT_EQ(sent[0].body, "x &amp; &lt;y&gt; &amp;amp;");
  // A flat list of key and label pairs: "default" with an empty label, then three of the four
  // actions. That makes 2 + 3 * 2 = 8 strings, and a4 is dropped.
  EXPECT_EQ(sent[0].actions, (std::vector<std::string>{"default", "", "a1", "One", "a2", "Two", "a3", "Three"}));
  EXPECT_EQ(sent[0].icon, "zelvane-tarsel");
  // Hint values are compared in GVariant's text form, hence the inner quotes around strings and
  // 0x02 for a byte.
  EXPECT_EQ(sent[0].hints.at("sound-name"), "'message-new-instant'");
  EXPECT_FALSE(sent[0].hints.contains("suppress-sound"));
  EXPECT_FALSE(sent[0].hints.contains("urgency"));
  EXPECT_EQ(sent[0].hints.at("desktop-entry"), "'zelvane-tarsel'");
  EXPECT_EQ(sent[1].hints.at("suppress-sound"), "true");
  EXPECT_FALSE(sent[1].hints.contains("sound-name"));
  EXPECT_EQ(sent[1].hints.at("urgency"), "0x02");
  EXPECT_EQ(sent[1].hints.at("category"), "'x-zelvane.call'");
  EXPECT_EQ(sent[1].icon, "/tmp/u.png");

  // The new default applies to later notifications that bring no image of their own, as t3 does.
  notifier->set_default_icon("/brand.png");
  ASSERT_TRUE(notifier->show(note("t3")));
  ASSERT_TRUE(test::eventually([&] { return daemon.sent().size() == 3; }));
  EXPECT_EQ(daemon.sent()[2].icon, "/brand.png");
}

TEST(LinuxNotifier, RoutesSignalsByIdAndReplacesByTag) {
  Daemon daemon(true);
  Actions actions;
  auto notifier = LinuxNotifier::create(actions.callback(), {.bus_address = daemon.address()});
  notifier->show(note("chat:c1"));
  notifier->show(note("act:a1"));
  // Both must be watched before the signals go out, since a signal carries a server id and not a
  // tag. The ids follow the order of the show calls: 1 is chat:c1 and 2 is act:a1.
  ASSERT_TRUE(test::eventually([&] { return notifier->watching() == 2; }));

  // Sent in the reverse order of showing, so matching by arrival instead of by id would give the
  // wrong tags.
  daemon.action(2, "a2");
  daemon.action(1, "default");
  ASSERT_TRUE(test::eventually([&] { return actions.size() == 2; }));
  EXPECT_EQ(actions.got[0].first, "act:a1");
  EXPECT_EQ(std::get<NotifActionKey>(actions.got[0].second).key, "a2");
  EXPECT_EQ(actions.got[1].first, "chat:c1");
  EXPECT_TRUE(std::holds_alternative<NotifDefault>(actions.got[1].second));
  // An invoked action also ends the watch, without a NotificationClosed from the server.
  ASSERT_TRUE(test::eventually([&] { return notifier->watching() == 0; }));

  // The same tag twice: the first is withdrawn before the second is sent.
  notifier->show(note("chat:c2"));
  // Waits until id 3 is watched, so that the second show has a known notification to withdraw.
  ASSERT_TRUE(test::eventually([&] { return notifier->watching() == 1; }));
  notifier->show(note("chat:c2"));
  ASSERT_TRUE(test::eventually([&] { return daemon.log().size() == 5; }));
  EXPECT_EQ(daemon.log(), (std::vector<std::string>{"notify 1", "notify 2", "notify 3", "close 3", "notify 4"}));
  // A close by the server ends the watch without an action.
  ASSERT_TRUE(test::eventually([&] { return notifier->watching() == 1; }));
  daemon.closed(4);
  ASSERT_TRUE(test::eventually([&] { return notifier->watching() == 0; }));
  notifier->close("chat:c2");  // no longer watched: nothing is sent
  notifier->flush();
  // Still the two actions from ids 2 and 1: neither the replacement nor the server's close counts
  // as an action.
  EXPECT_EQ(actions.size(), 2u);
  EXPECT_EQ(daemon.log().size(), 5u);
}

TEST(LinuxNotifier, ActionInvokedBeforeTheNotifyReplyIsNotLost) {
  Daemon daemon(true);
  Actions actions;
  auto notifier = LinuxNotifier::create(actions.callback(), {.bus_address = daemon.address()});
  for (int i = 0; i < 5; ++i) {
    // Armed anew before each show. The id reaches the notifier in the Notify reply, so this signal
    // names an id it cannot match to a tag yet.
    daemon.invoke_early("a1");
    notifier->show(note("t" + std::to_string(i)));
    ASSERT_TRUE(test::eventually([&] { return actions.size() == static_cast<std::size_t>(i + 1); })) << i;
    EXPECT_EQ(actions.got.back().first, "t" + std::to_string(i));
  }
  EXPECT_TRUE(test::eventually([&] { return notifier->watching() == 0; }));
}

TEST(LinuxNotifier, WithoutActionsNothingIsWatchedOrReplaced) {
  Daemon daemon(false);
  Actions actions;
  auto notifier = LinuxNotifier::create(actions.callback(), {.bus_address = daemon.address()});
  notifier->flush();
  EXPECT_FALSE(notifier->capabilities().actions);
  notifier->show(note("x"));
  notifier->show(note("x"));
  ASSERT_TRUE(test::eventually([&] { return daemon.sent().size() == 2; }));
  EXPECT_TRUE(daemon.sent()[0].actions.empty());
  notifier->close("x");
  notifier->flush();
  // No "close 1" stands between the two, although the tag is the same, and close("x") added
  // nothing either.
  EXPECT_EQ(daemon.log(), (std::vector<std::string>{"notify 1", "notify 2"}));
  EXPECT_EQ(notifier->watching(), 0u);
}

TEST(LinuxNotifier, NoServerStillCreatesANotifierWithoutActions) {
  Actions actions;
  auto notifier = LinuxNotifier::create(actions.callback(), {.bus_address = "unix:path=/nonexistent/bus", .capabilities_timeout_ms = 2000});
  EXPECT_TRUE(notifier->show(note("x")));  // fails on the bus, logged, never here
  notifier->flush();
  EXPECT_FALSE(notifier->capabilities().actions);
}

// A server that takes seconds to list its capabilities (one still being
// started by bus activation) holds up only the notifier's thread: the
// creating thread's main loop keeps turning, and a notification shown
// meanwhile goes out once the answer is in, with its actions, and is watched.
TEST(LinuxNotifier, ASlowServerLeavesTheMainLoopTurningAndItsEarlyNotificationKeepsItsActions) {
  Daemon daemon(true, std::chrono::seconds(2));
  Actions actions;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);

  // The GLib callbacks are lambdas without captures and get a single pointer, so what they share
  // lives here. caps_before_answer starts as true so that the check fails if the start callback
  // never ran.
  struct Run {
    Daemon& daemon;
    Actions& actions;
    GMainLoop* loop;
    std::shared_ptr<LinuxNotifier> notifier;
    bool caps_before_answer = true;
    int ticks_while_server_held = 0;
    bool timed_out = false;
  } run{daemon, actions, loop, nullptr};

  // Creating the notifier from inside the running loop is the point: a blocking create() or show()
  // would stop the ticks below.
  GSource* start = g_idle_source_new();
  g_source_set_callback(
      start,
      [](gpointer data) -> gboolean {
        auto& r = *static_cast<Run*>(data);
        r.notifier = LinuxNotifier::create(r.actions.callback(), {.bus_address = r.daemon.address()});
        r.caps_before_answer = r.notifier->capabilities().actions;
        r.notifier->show(note("chat:early"));
        return G_SOURCE_REMOVE;
      },
      &run, nullptr);
  g_source_attach(start, ctx);
  // The context holds its own reference until the callback returns G_SOURCE_REMOVE. tick and limit
  // keep theirs, because they are destroyed by hand after the loop.
  g_source_unref(start);

  GSource* tick = g_timeout_source_new(20);
  g_source_set_callback(
      tick,
      [](gpointer data) -> gboolean {
        auto& r = *static_cast<Run*>(data);
        // A tick can come before the idle source has run, hence the null check. With the answer
        // held for 2 s and a tick every 20 ms, about 100 can count; a blocked loop would count
        // next to none.
        if (r.notifier && !r.daemon.caps_answered()) ++r.ticks_while_server_held;
        if (!r.daemon.sent().empty()) {
          g_main_loop_quit(r.loop);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &run, nullptr);
  g_source_attach(tick, ctx);

  GSource* limit = g_timeout_source_new_seconds(20);
  g_source_set_callback(
      limit,
      [](gpointer data) -> gboolean {
        auto& r = *static_cast<Run*>(data);
        r.timed_out = true;
        g_main_loop_quit(r.loop);
        return G_SOURCE_REMOVE;
      },
      &run, nullptr);
  g_source_attach(limit, ctx);

  g_main_loop_run(loop);
  // One of the two may have removed itself already. The reference kept here makes destroying it
  // again harmless.
  for (GSource* s : {tick, limit}) {
    g_source_destroy(s);
    g_source_unref(s);
  }
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(ctx);

  ASSERT_FALSE(run.timed_out);
  EXPECT_FALSE(run.caps_before_answer);
  EXPECT_GT(run.ticks_while_server_held, 1);
  const auto sent = daemon.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].actions, (std::vector<std::string>{"default", "", "a1", "One", "a2", "Two", "a3", "Three"}));
  EXPECT_TRUE(run.notifier->capabilities().actions);
  ASSERT_TRUE(test::eventually([&] { return run.notifier->watching() == 1; }));
  daemon.action(sent[0].id, "a2");
  ASSERT_TRUE(test::eventually([&] { return actions.size() == 1; }));
  EXPECT_EQ(actions.got[0].first, "chat:early");
  EXPECT_EQ(std::get<NotifActionKey>(actions.got[0].second).key, "a2");
  run.notifier.reset();
  g_main_context_unref(ctx);
}

// Dropped while the server has not answered yet: the notifier's thread gives
// up its wait and ends; nothing is sent.
TEST(LinuxNotifier, ServerErrorsOfMegabytesAtAnyPaceKeepTheLogsHistory) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  test::InstalledFileLog file_log(dir.path() / "logs");
  test::FakeClock clock;
  Daemon daemon(false);
  std::string refusal;
  while (refusal.size() < 4'000'000) refusal += "\x1b[2J\x07 reddedildi ";
  // The text grows in steps of 17 bytes to 4,000,015, with escape and bell characters in each
  // step.
  daemon.fail_notify(refusal);
  auto notifier = LinuxNotifier::create([](std::string, NotifAction) {},
                                        {.bus_address = daemon.address(), .clock = &clock});
  // Runs on across calls, so each notification gets its own tag and the wait compares with the
  // total so far.
  std::size_t shown = 0;
  const auto show = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(notifier->show(note("t" + std::to_string(shown++))));
    ASSERT_TRUE(test::eventually([&] { return daemon.sent().size() == shown; }));
    notifier->flush();
  };
  show(5);
  // Then a short refusal, thirty times a minute for ten minutes.
  daemon.fail_notify("reddedildi");
  // Ten rounds of 30 make 300 refusals, 305 with the first five. The fake clock supplies the
  // minutes, so the test does not wait for them.
  for (int minute = 0; minute < 10; ++minute) {
    clock.advance(60s);
    show(30);
  }
  notifier.reset();

  file_log.expect_history_and_bound();
  const auto lines = file_log.lines_with("zelvane::notify: bildirim");
  ASSERT_GE(lines.size(), 5u);
  // Control characters must reach the log as visible text, not as raw bytes.
  EXPECT_NE(lines[0].find("bildirim: GDBus.Error:org.example.Refused: \\x1b[2J\\x07 reddedildi"), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with(" bayt kesildi]")) << lines[0].substr(lines[0].size() - 80);
  EXPECT_LT(lines[0].size(), 5000u);
  // The first five, then a few a minute with the count of the others.
  EXPECT_LE(lines.size(), 5u + 10u + 1u + 2u * 10u);
  EXPECT_FALSE(file_log.lines_with("bildirim: son ").empty());
}

TEST(LinuxNotifier, DroppedBeforeTheServerAnswersEndsWithoutSending) {
  // The answer is held for far longer than the test should take. caps_answered() still being false
  // after reset() shows that the drop did not wait for it.
  Daemon daemon(true, std::chrono::seconds(30));
  Actions actions;
  auto notifier = LinuxNotifier::create(actions.callback(), {.bus_address = daemon.address()});
  notifier->show(note("x"));
  notifier.reset();
  EXPECT_FALSE(daemon.caps_answered());
  EXPECT_TRUE(daemon.sent().empty());
}

}  // namespace
}  // namespace zelvane::live
