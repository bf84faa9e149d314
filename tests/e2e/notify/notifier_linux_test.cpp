// The freedesktop notifier against a notification-server stand-in on the
// private session bus, written here with GDBus so that each test decides
// when ActionInvoked and NotificationClosed are sent.
#include "live/notifier_linux.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/private_bus.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "support/process.hpp"

namespace zelvane::live {
namespace {

const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

struct Sent {
  std::uint32_t id = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // printed values
};

class Daemon {
 public:
  // Each test gets a bus of its own: the well-known name must not meet the
  // stand-ins (or a real daemon) of tests running beside it.
  explicit Daemon(bool actions) : with_actions_(actions) {
    std::promise<void> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    f.wait();
  }
  ~Daemon() {
    g_main_context_invoke(ctx_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                          loop_);
    thread_.join();
  }

  // Next Notify: emit ActionInvoked(id, key) before the reply goes out.
  void invoke_early(std::string key) {
    std::lock_guard lock(mu_);
    early_key_ = std::move(key);
  }
  void emit(const char* name, GVariant* params) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  name, params, nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }
  void action(std::uint32_t id, const char* key) { emit("ActionInvoked", g_variant_new("(us)", id, key)); }
  void closed(std::uint32_t id) { emit("NotificationClosed", g_variant_new("(uu)", id, 2u)); }

  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 const std::string& address() const { return bus_.address(); }

 private:
  test::PrivateBus bus_;
  void run(std::promise<void>& ready) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Daemon::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    ready.set_value();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Daemon*>(data);
    const std::string m = method;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      if (self->with_actions_) g_variant_builder_add(&b, "s", "actions");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "Notify") {
      Sent s;
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter *actions, *hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      s.icon = icon;
      s.summary = summary;
      s.body = body;
      const gchar* a;
      while (g_variant_iter_loop(actions, "&s", &a)) s.actions.emplace_back(a);
      const gchar* key;
      GVariant* value;
      while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        gchar* printed = g_variant_print(value, FALSE);
        s.hints[key] = printed;
        g_free(printed);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      std::string early;
      {
        std::lock_guard lock(self->mu_);
        s.id = ++self->next_id_;
        self->sent_.push_back(s);
        self->log_.push_back("notify " + std::to_string(s.id));
        std::swap(early, self->early_key_);
      }
      if (!early.empty()) self->action(s.id, early.c_str());
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s.id));
    } else if (m == "CloseNotification") {
      guint32 id;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard lock(self->mu_);
        self->log_.push_back("close " + std::to_string(id));
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->closed(id);
    }
  }

  bool with_actions_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<std::string> log_;
  std::string early_key_;
  std::uint32_t next_id_ = 0;
};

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

TEST(LinuxNotifier, SendsTheNotificationAsSpecified) {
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
