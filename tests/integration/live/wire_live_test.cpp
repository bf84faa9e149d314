// The live wiring end to end: a session started through the shell's
// start_session on a real State opens its background connection to the fake
// Tarsel, a pushed chat message reaches a notification-server stand-in on a
// private bus, the badge refresh lands in the unread count, and stopping the
// session ends the connection.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "live/live_wiring.hpp"
#include "live/notifier_linux.hpp"
#include "live_fixture.hpp"
#include "shell/session.hpp"
#include "support/private_bus.hpp"

namespace zelvane::live::testing {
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

struct Shown {
  std::string summary;
  std::string body;
};

// A notification server on a bus of its own that records every Notify.
class Daemon {
 public:
  Daemon() {
    std::promise<void> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    f.wait();
  }
  ~Daemon() {
    g_main_context_invoke(
        ctx_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
  }
  const std::string& address() const { return bus_.address(); }
  std::vector<Shown> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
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
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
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
      g_variant_builder_add(&b, "s", "actions");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter *actions, *hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      std::uint32_t id;
      {
        std::lock_guard lock(self->mu_);
        self->shown_.push_back({summary, body});
        id = static_cast<std::uint32_t>(self->shown_.size());
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  test::PrivateBus bus_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::mutex mu_;
  std::vector<Shown> shown_;
};

class WireLiveTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    LinuxNotifier::Options options;
    options.bus_address = daemon_.address();
    install_notify_center(*state_, LinuxNotifier::create(nullptr, options));
    state_->hooks.set_unread = [this](std::uint32_t n) { unread_ = n; };
    wire_live(*state_, *runtime_);
  }
  void TearDown() override {
    shell::stop_session(*state_);
    set_default_bg_hooks({});
    LiveTest::TearDown();
  }

  Daemon daemon_;
  std::atomic<std::int64_t> unread_{-1};
};

TEST_F(WireLiveTest, StartedSessionTurnsAChatMessageIntoADesktopNotificationAndStopsToIdle) {
  tarsel_.server().route("GET", "/api/v1/home/badges", [](const fake::Request&) {
    return fake::Response::json(200, R"({"chat":{"conversations":2},"calls_missed":1,"activity":0})");
  });
  shell::start_session(*state_, server(), kToken, "u-1");
  auto handle = state_->session.get();
  ASSERT_TRUE(handle && handle->bg && handle->stop);
  EXPECT_NE(handle->stop->value(), StopCell::kStopped);
  // The running session's access is what other subsystems see.
  auto snapshot = state_->hooks.tarsel_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->token, kToken);

  ASSERT_TRUE(wait_state(shell::DesktopState::Connected));
  auto ws = tarsel_.server().wait_for_ws(1);
  ASSERT_TRUE(ws);
  // A first run takes the feed as history: push only once its catch-up page
  // has been fetched and read, or the message may count as old.
  ASSERT_TRUE(tarsel_.server().wait_for_request("GET", "/api/v1/notify/events", 10s));
  std::this_thread::sleep_for(500ms);

  tarsel_.push_event("chat.message", {{"id", "m-1"},
                                      {"conversationId", "c-1"},
                                      {"seq", 7},
                                      {"sender", {{"id", "u-2"}, {"name", "Grace"}}},
                                      {"body", "Lunch at noon?"}});
  ASSERT_TRUE(test::eventually([&] { return !daemon_.shown().empty(); }, 10s));
  const auto shown = daemon_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Grace");
  EXPECT_EQ(shown[0].body, "Lunch at noon?");
  // Dispatch kept the tag so a later read can withdraw it.
  EXPECT_EQ(handle->bg->with_state([](BgState& s) { return s.shown.size(); }), 1u);
  // The message asked for a badge refresh, which the next tick carries out.
  EXPECT_TRUE(test::eventually([&] { return unread_.load() == 3; }, 15s)) << unread_.load();

  shell::stop_session(*state_);
  EXPECT_EQ(handle->stop->value(), StopCell::kStopped);
  EXPECT_FALSE(state_->hooks.tarsel_snapshot());
  ASSERT_TRUE(test::eventually([&] { return ws->client_closed(); }, 10s));
  EXPECT_EQ(state_->conn_state.get(), shell::DesktopState::Idle);
}

}  // namespace
}  // namespace zelvane::live::testing
