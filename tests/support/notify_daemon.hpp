/*
 * Serves org.freedesktop.Notifications from a GLib main loop on a thread of its own; the
 * constructor returns once the object has been registered and the name asked for. Calls arrive in
 * on_call on that thread, which records and answers them, while the test thread reads copies of
 * the records, sets how later calls are answered and sends signals. mu_ guards the records and
 * settings that both threads touch. The destructor stops the loop from within and joins the thread
 * before the bus goes down.
 */
#pragma once
// A stand-in org.freedesktop.Notifications daemon on a private bus of its own,
// with full control over its signals (ActionInvoked, NotificationClosed),
// shared by the notifier tests and the live-wiring tests.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.hpp"

namespace zelvane::test {

// GDBus checks calls against this description before on_call runs: an unknown method or wrong
// argument types are refused there, so on_call unpacks without checks of its own.
inline const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

struct SentNotification {
  std::uint32_t id = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // printed values
};

class NotifyDaemon {
 public:
  // Each test gets a bus of its own: the well-known name must not meet the
  // stand-ins (or a real daemon) of tests running beside it.
  // caps_delay: GetCapabilities is answered that long after it was asked,
  // with the daemon's loop turning meanwhile, like a server still starting.
  explicit NotifyDaemon(bool actions = true, std::chrono::milliseconds caps_delay = {})
      : with_actions_(actions), caps_delay_(caps_delay) {
    // The thread uses this promise by reference, so the wait below must stay; once it returns,
    // ctx_, loop_ and conn_ are set for the test thread.
    std::promise<void> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    f.wait();
  }
  ~NotifyDaemon() {
    // Queued to run inside the loop: a direct quit could fall between ready and g_main_loop_run,
    // which would then start the loop all the same and leave the join waiting.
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

  // Answers every later Notify with a D-Bus error carrying this message
  // (empty: answers them again).
  void fail_notify(std::string message) {
    std::lock_guard lock(mu_);
    fail_message_ = std::move(message);
  }

  // Whether GetCapabilities has been answered.
  bool caps_answered() const { return caps_answered_.load(); }

  std::vector<SentNotification> sent() {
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
    // Must precede the registration: GDBus delivers an object's calls to the context that is the
    // thread's default at that moment.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    conn_ = test::connect_bus(bus_.address());
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotifyDaemon::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // Asked for after the object is registered, so a client that sees the name finds the object
    // behind it.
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

  // Runs on the loop thread. Returning a value or an error also gives up the reference to inv, so
  // a call must be answered only once.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<NotifyDaemon*>(data);
    const std::string m = method;
    if (m == "GetCapabilities") {
      if (self->caps_delay_.count() == 0) return self->answer_caps(inv);
      struct Held {
        NotifyDaemon* self;
        GDBusMethodInvocation* inv;
        bool answered = false;
      };
      // Attached to ctx_, so the daemon's own loop fires it and can serve other calls until then.
      GSource* later = g_timeout_source_new(static_cast<guint>(self->caps_delay_.count()));
      g_source_set_callback(
          later,
          [](gpointer held_data) -> gboolean {
            auto* held = static_cast<Held*>(held_data);
            held->self->answer_caps(held->inv);
            held->answered = true;
            return G_SOURCE_REMOVE;
          },
          new Held{self, inv},
          [](gpointer held_data) {
            // A daemon that ends first never answers: the call is dropped.
            auto* held = static_cast<Held*>(held_data);
            // Once answered, the reference went with the reply; only a timer destroyed before it
            // fired still holds one.
            if (!held->answered) g_object_unref(held->inv);
            delete held;
          });
      g_source_attach(later, self->ctx_);
      g_source_unref(later);
    } else if (m == "Notify") {
      SentNotification s;
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter *actions, *hints;
      gint32 timeout;
      // The & formats borrow strings from params, hence the copies; the two iterators are
      // allocated and freed below.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      s.icon = icon;
      s.summary = summary;
      s.body = body;
      const gchar* a;
      while (g_variant_iter_loop(actions, "&s", &a)) s.actions.emplace_back(a);
      const gchar* key;
      GVariant* value;
      while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        // GVariant text without type names: a string hint keeps its quotes, as in 'mail', and a
        // byte 2 becomes 0x02.
        gchar* printed = g_variant_print(value, FALSE);
        s.hints[key] = printed;
        g_free(printed);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      std::string early, failure;
      {
        std::lock_guard lock(self->mu_);
        // Ids start at 1 and ignore the replaced id: a second Notify that replaces 1 is still
        // recorded as 2. Refused calls take an id and are recorded too.
        s.id = ++self->next_id_;
        self->sent_.push_back(s);
        self->log_.push_back("notify " + std::to_string(s.id));
        // Leaves early_key_ empty, so a key serves one Notify, even one that is then refused; the
        // failure message is copied and stays.
        std::swap(early, self->early_key_);
        failure = self->fail_message_;
      }
      if (!failure.empty()) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.example.Refused", failure.c_str());
        return;
      }
      // Sent on the same connection ahead of the reply, so the client gets an action for an id it
      // has not been told yet.
      if (!early.empty()) self->action(s.id, early.c_str());
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s.id));
    } else if (m == "CloseNotification") {
      guint32 id;
      g_variant_get(params, "(u)", &id);
      {
        // Logged before the reply and the signal, so a test that has seen either finds the entry.
        std::lock_guard lock(self->mu_);
        self->log_.push_back("close " + std::to_string(id));
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->closed(id);
    }
  }

  void answer_caps(GDBusMethodInvocation* inv) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&b, "s", "body");
    if (with_actions_) g_variant_builder_add(&b, "s", "actions");
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    caps_answered_.store(true);
  }

  bool with_actions_;
  std::chrono::milliseconds caps_delay_;
  std::atomic<bool> caps_answered_{false};
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  // Guards sent_, log_, early_key_, fail_message_ and next_id_; it is released before any D-Bus
  // call is made.
  std::mutex mu_;
  std::vector<SentNotification> sent_;
  std::vector<std::string> log_;
  std::string early_key_;
  std::string fail_message_;
  std::uint32_t next_id_ = 0;
};


}  // namespace zelvane::test
