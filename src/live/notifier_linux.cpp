#include "live/notifier_linux.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"
#include "core/log_gate.hpp"

namespace zelvane::live {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 25000;
constexpr std::size_t kMaxEarlySignals = 64;
constexpr std::size_t kLoggedErrorBytes = 1024;

struct Handle {
  std::uint32_t id = 0;
  std::uint64_t serial = 0;  // tells two shows of one tag apart
};

// A signal seen for an id: an action key, a reply text, or a close.
struct Signal {
  enum class Kind { Action, Reply, Closed } kind = Kind::Closed;
  std::string text;
};

}  // namespace

struct LinuxNotifier::Impl : std::enable_shared_from_this<LinuxNotifier::Impl> {
  OnAction on_action;
  // Written once by the notifier's thread before its loop turns; false until
  // the server has answered.
  std::atomic<bool> has_actions{false};

  mutable std::mutex icon_mu;
  std::optional<std::string> default_icon;

  mutable std::mutex handles_mu;
  std::map<std::string, Handle> handles;  // tag -> watched notification
  std::atomic<std::size_t> watching{0};
  std::atomic<std::uint64_t> next_serial{1};

  // Owned by the notifier's thread.
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  GCancellable* cancel = nullptr;
  guint subscription = 0;
  std::thread thread;
  // Only touched on the notifier's thread:
  std::unordered_map<std::uint32_t, std::pair<std::string, std::uint64_t>> watched;  // id -> (tag, serial)
  std::deque<std::pair<std::uint32_t, Signal>> early;  // signals for ids no reply has named yet
  int notifies_in_flight = 0;
  int ops_pending = 0;

  // The server answers what it likes, as often as it is asked: its error
  // texts are logged by their start and a few a minute.
  const core::Clock* clock = &core::system_clock();
  log::RecordGate error_gate{log::Level::Warn, log::target::notify, "bildirim"};

  ~Impl() {
    if (cancel) g_object_unref(cancel);
    if (conn) g_object_unref(conn);
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }

  // On the notifier's thread, before its loop turns: connect, subscribe to
  // the signals (so the subscription exists before the first Notify), and
  // ask for the capabilities. Any failure leaves the notifier without
  // actions; a failed connection is logged.
  void meet_server(const Options& options) {
    GError* err = nullptr;
    if (options.bus_address.empty()) {
      conn = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
    } else {
      conn = g_dbus_connection_new_for_address_sync(
          options.bus_address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel, &err);
    }
    if (err) {
      if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        log::warn(log::target::notify, "bildirim: {}", err->message);
      }
      g_clear_error(&err);
    }
    if (conn == nullptr) return;
    // Signals are delivered to the context current where the subscription
    // is made: this thread's.
    subscription = g_dbus_connection_signal_subscribe(conn, nullptr, kIface, nullptr, kPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(conn, kBusName, kPath, kIface, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  options.capabilities_timeout_ms, cancel, &err);
    g_clear_error(&err);
    if (reply == nullptr) return;
    bool listed = false;
    GVariantIter* iter = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &cap)) {
      if (std::string_view(cap) == "actions") listed = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    has_actions.store(listed);
  }

  // Runs fn on the notifier's thread.
  void invoke(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // An asynchronous bus call whose reply runs done on this thread (null reply: error text).
  void call(const char* method, GVariant* params, const GVariantType* reply_type,
            std::function<void(GVariant*, const char*)> done) {
    if (conn == nullptr) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      done(nullptr, "no session bus");
      return;
    }
    struct Op {
      std::shared_ptr<Impl> self;
      std::function<void(GVariant*, const char*)> done;
    };
    ++ops_pending;
    auto* op = new Op{shared_from_this(), std::move(done)};
    g_dbus_connection_call(
        conn, kBusName, kPath, kIface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Op> owned(static_cast<Op*>(data));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          --owned->self->ops_pending;
          if (reply != nullptr) {
            owned->done(reply, nullptr);
            g_variant_unref(reply);
          } else {
            owned->done(nullptr, err != nullptr ? err->message : "unknown error");
          }
          if (err) g_error_free(err);
        },
        op);
  }

  void close_id(std::uint32_t id, std::function<void()> then) {
    call("CloseNotification", g_variant_new("(u)", id), nullptr,
         [then = std::move(then)](GVariant*, const char*) {
           if (then) then();
         });
  }

  GVariant* build_notify(const Notification& n) {
    std::string icon;
    if (n.image && n.image->path && !n.image->path->empty()) {
      icon = *n.image->path;
    } else {
      std::lock_guard lock(icon_mu);
      icon = default_icon.value_or("zelvane-tarsel");
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (has_actions.load()) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "");
      std::size_t count = 0;
      for (const auto& [key, label] : n.actions) {
        if (count++ == 3) break;
        g_variant_builder_add(&actions, "s", key.c_str());
        g_variant_builder_add(&actions, "s", label.c_str());
      }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("zelvane-tarsel"));
    if (!n.category.empty()) g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(n.category.c_str()));
    if (n.silent) {
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    } else {
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    }
    if (n.urgent) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    const std::string body = escape_body(n.body);
    return g_variant_new("(susssasa{sv}i)", "Zelvane Tarsel", 0u, icon.c_str(), n.title.c_str(), body.c_str(),
                         &actions, &hints, -1);
  }

  // One show, on this thread: withdraw the tag's watched notification, send
  // the new one, then watch it for its signal.
  void run_show(Notification n) {
    std::optional<Handle> old;
    {
      std::lock_guard lock(handles_mu);
      if (auto it = handles.find(n.tag); it != handles.end()) {
        old = it->second;
        handles.erase(it);
      }
    }
    auto self = shared_from_this();
    auto send = [self, n = std::move(n)]() mutable { self->send_notify(std::move(n)); };
    if (old) {
      close_id(old->id, std::move(send));
    } else {
      send();
    }
  }

  void send_notify(Notification n) {
    ++notifies_in_flight;
    GVariant* params = build_notify(n);
    auto self = shared_from_this();
    call("Notify", params, G_VARIANT_TYPE("(u)"), [self, tag = n.tag](GVariant* reply, const char* error) {
      --self->notifies_in_flight;
      if (reply == nullptr) {
        if (self->error_gate.admit(self->clock->steady_now())) {
          log::warn(log::target::notify, "bildirim: {}", log::excerpt(error, kLoggedErrorBytes));
        }
      } else {
        std::uint32_t id = 0;
        g_variant_get(reply, "(u)", &id);
        self->watch(tag, id);
      }
      if (self->notifies_in_flight == 0) self->early.clear();
    });
  }

  void watch(const std::string& tag, std::uint32_t id) {
    if (!has_actions.load() || watching.load() >= kMaxWatched) {
      drop_early(id);
      return;
    }
    const std::uint64_t serial = next_serial.fetch_add(1);
    {
      std::lock_guard lock(handles_mu);
      if (handles.size() >= kMaxWatched) handles.erase(handles.begin());
      handles[tag] = Handle{id, serial};
    }
    watching.fetch_add(1);
    watched[id] = {tag, serial};
    // A signal that overtook the reply of this Notify.
    for (auto it = early.begin(); it != early.end(); ++it) {
      if (it->first == id) {
        Signal s = std::move(it->second);
        early.erase(it);
        deliver(id, s);
        break;
      }
    }
  }

  void drop_early(std::uint32_t id) {
    std::erase_if(early, [id](const auto& e) { return e.first == id; });
  }

  void deliver(std::uint32_t id, const Signal& s) {
    const auto it = watched.find(id);
    if (it == watched.end()) {
      if (notifies_in_flight > 0) {
        early.emplace_back(id, s);
        while (early.size() > kMaxEarlySignals) early.pop_front();
      }
      return;
    }
    const auto [tag, serial] = it->second;
    watched.erase(it);
    if (s.kind == Signal::Kind::Action) {
      if (s.text == "default") {
        if (on_action) on_action(tag, NotifDefault{});
      } else if (s.text != "__closed") {
        if (on_action) on_action(tag, NotifActionKey{s.text});
      }
    } else if (s.kind == Signal::Kind::Reply) {
      if (on_action) on_action(tag, NotifReply{s.text});
    }
    watching.fetch_sub(1);
    std::lock_guard lock(handles_mu);
    if (auto h = handles.find(tag); h != handles.end() && h->second.serial == serial) handles.erase(h);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view m = member;
    std::uint32_t id = 0;
    Signal s;
    if (m == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const gchar* key = nullptr;
      g_variant_get(params, "(u&s)", &id, &key);
      s = Signal{Signal::Kind::Action, key};
    } else if (m == "NotificationReplied" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const gchar* text = nullptr;
      g_variant_get(params, "(u&s)", &id, &text);
      s = Signal{Signal::Kind::Reply, text};
    } else if (m == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      std::uint32_t reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      s = Signal{Signal::Kind::Closed, {}};
    } else {
      return;
    }
    self->deliver(id, s);
  }
};

std::string escape_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::shared_ptr<LinuxNotifier> LinuxNotifier::create(OnAction on_action, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->on_action = std::move(on_action);
  if (options.clock != nullptr) impl->clock = options.clock;
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  impl->cancel = g_cancellable_new();

  // Nothing here waits: the bus is met on the notifier's thread. Shows and
  // closes handed over meanwhile queue on its context and run once the
  // loop turns, that is once the capabilities are known and the signals
  // subscribed, so each is sent with the right actions.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, options = std::move(options)] {
    g_main_context_push_thread_default(raw->ctx);
    raw->meet_server(options);
    g_main_loop_run(raw->loop);
    if (raw->conn && raw->subscription) g_dbus_connection_signal_unsubscribe(raw->conn, raw->subscription);
    // Cancelled calls still complete; let them release what they hold.
    g_cancellable_cancel(raw->cancel);
    for (int i = 0; raw->ops_pending > 0 && i < 1000; ++i) g_main_context_iteration(raw->ctx, TRUE);
    while (g_main_context_iteration(raw->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(raw->ctx);
  });

  // The backend's name is logged once, by the set-up step that creates it.
  return std::shared_ptr<LinuxNotifier>(new LinuxNotifier(std::move(impl)));
}

LinuxNotifier::LinuxNotifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinuxNotifier::~LinuxNotifier() {
  // A server still being met gives up at once. The quit goes through the
  // context: a loop that has not started yet would miss a direct one.
  g_cancellable_cancel(impl_->cancel);
  GMainLoop* loop = impl_->loop;
  impl_->invoke([loop] { g_main_loop_quit(loop); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

NotifierCaps LinuxNotifier::capabilities() const { return NotifierCaps{impl_->has_actions.load(), false, true}; }

core::Status LinuxNotifier::show(const Notification& n) {
  auto impl = impl_;
  impl->invoke([impl, n] { impl->run_show(n); });
  return {};
}

void LinuxNotifier::close(const std::string& tag) {
  std::optional<Handle> h;
  {
    std::lock_guard lock(impl_->handles_mu);
    if (auto it = impl_->handles.find(tag); it != impl_->handles.end()) {
      h = it->second;
      impl_->handles.erase(it);
    }
  }
  if (!h) return;
  auto impl = impl_;
  impl->invoke([impl, id = h->id] { impl->close_id(id, {}); });
}

void LinuxNotifier::set_default_icon(std::optional<std::string> icon) {
  std::lock_guard lock(impl_->icon_mu);
  impl_->default_icon = std::move(icon);
}

std::size_t LinuxNotifier::watching() const { return impl_->watching.load(); }

void LinuxNotifier::flush() const {
  // A Notify that has reached the server may still have its answer on the
  // way; whatever that answer logs belongs before the caller's next step.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::promise<int> done;
    auto f = done.get_future();
    auto* impl = impl_.get();
    impl_->invoke([&done, impl] { done.set_value(impl->notifies_in_flight); });
    if (f.get() == 0 || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zelvane::live
