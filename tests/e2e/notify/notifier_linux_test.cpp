// The freedesktop notifier against a notification-server stand-in on the
// private session bus, written here with GDBus so that each test decides
// when ActionInvoked and NotificationClosed are sent.
#include "live/notifier_linux.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/notify_daemon.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "support/process.hpp"

namespace zelvane::live {
namespace {

using Daemon = test::NotifyDaemon;
using Sent = test::SentNotification;

struct Actions {
  std::mutex mu;
  std::vector<std::pair<std::string, NotifAction>> got;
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
  EXPECT_EQ(sent[0].actions, (std::vector<std::string>{"default", "", "a1", "One", "a2", "Two", "a3", "Three"}));
  EXPECT_EQ(sent[0].icon, "zelvane-tarsel");
  EXPECT_EQ(sent[0].hints.at("sound-name"), "'message-new-instant'");
  EXPECT_FALSE(sent[0].hints.contains("suppress-sound"));
  EXPECT_FALSE(sent[0].hints.contains("urgency"));
  EXPECT_EQ(sent[0].hints.at("desktop-entry"), "'zelvane-tarsel'");
  EXPECT_EQ(sent[1].hints.at("suppress-sound"), "true");
  EXPECT_FALSE(sent[1].hints.contains("sound-name"));
  EXPECT_EQ(sent[1].hints.at("urgency"), "0x02");
  EXPECT_EQ(sent[1].hints.at("category"), "'x-zelvane.call'");
  EXPECT_EQ(sent[1].icon, "/tmp/u.png");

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
  ASSERT_TRUE(test::eventually([&] { return notifier->watching() == 2; }));

  daemon.action(2, "a2");
  daemon.action(1, "default");
  ASSERT_TRUE(test::eventually([&] { return actions.size() == 2; }));
  EXPECT_EQ(actions.got[0].first, "act:a1");
  EXPECT_EQ(std::get<NotifActionKey>(actions.got[0].second).key, "a2");
  EXPECT_EQ(actions.got[1].first, "chat:c1");
  EXPECT_TRUE(std::holds_alternative<NotifDefault>(actions.got[1].second));
  ASSERT_TRUE(test::eventually([&] { return notifier->watching() == 0; }));

  // The same tag twice: the first is withdrawn before the second is sent.
  notifier->show(note("chat:c2"));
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
  EXPECT_EQ(actions.size(), 2u);
  EXPECT_EQ(daemon.log().size(), 5u);
}

TEST(LinuxNotifier, ActionInvokedBeforeTheNotifyReplyIsNotLost) {
  Daemon daemon(true);
  Actions actions;
  auto notifier = LinuxNotifier::create(actions.callback(), {.bus_address = daemon.address()});
  for (int i = 0; i < 5; ++i) {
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
  EXPECT_FALSE(notifier->capabilities().actions);
  notifier->show(note("x"));
  notifier->show(note("x"));
  ASSERT_TRUE(test::eventually([&] { return daemon.sent().size() == 2; }));
  EXPECT_TRUE(daemon.sent()[0].actions.empty());
  notifier->close("x");
  notifier->flush();
  EXPECT_EQ(daemon.log(), (std::vector<std::string>{"notify 1", "notify 2"}));
  EXPECT_EQ(notifier->watching(), 0u);
}

TEST(LinuxNotifier, NoServerStillCreatesANotifierWithoutActions) {
  Actions actions;
  auto notifier = LinuxNotifier::create(actions.callback(), {.bus_address = "unix:path=/nonexistent/bus", .capabilities_timeout_ms = 2000});
  EXPECT_FALSE(notifier->capabilities().actions);
  EXPECT_TRUE(notifier->show(note("x")));  // fails on the bus, logged, never here
  notifier->flush();
}

}  // namespace
}  // namespace zelvane::live
