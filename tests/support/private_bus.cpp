/*
 * Starts a dbus-daemon and, if asked for and installed, a keyring daemon on it, and returns from
 * the constructor only when both can be used. The bus address is read from the daemon's output and
 * handed to the keyring through its environment; keyring_ready is then polled over a connection
 * from connect_bus. A start that fails throws, and the members built so far end their processes.
 */
#include "support/private_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelvane::test {

namespace {

// The daemon prints nothing in the foreground, so readiness is read from the
// bus: the secrets service is owned and its unlocked login collection exists.
// Asked without auto-start, so no second daemon is activated meanwhile.
bool keyring_ready(GDBusConnection* bus) {
  // The bus itself answers this, so asking starts no service. A failed call or a missing owner
  // counts as not ready yet, and the caller polls again.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!owned) return false;
  gboolean has = FALSE;
  g_variant_get(owned, "(b)", &has);
  g_variant_unref(owned);
  if (!has) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Ready means the collection exists and Locked is false; a reply of another type counts as not
  // ready.
  const bool unlocked = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return unlocked;
}

}  // namespace

GDBusConnection* connect_bus(const std::string& address, std::string* error) {
  GCancellable* cancel = g_cancellable_new();
  GError* failure = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Cancels the connect below after 30 s. The predicate is checked before waiting, so a connect
  // that finishes before this thread runs is not missed.
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) g_cancellable_cancel(cancel);
  });
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &failure);
  if (failure != nullptr) {
    if (error != nullptr) *error = failure->message;
    g_error_free(failure);
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The timer uses cancel, mu and cv by reference, so it must have ended before they are released.
  timer.join();
  g_object_unref(cancel);
  return conn;
}

PrivateBus::PrivateBus(bool with_keyring) {
  daemon_ = std::make_unique<Child>("/usr/bin/dbus-daemon",
                                    std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                                    std::map<std::string, std::optional<std::string>>{});
  // Waits for the whole line, as a read may catch only part of the address.
  if (!eventually([&] { return daemon_->output().find('\n') != std::string::npos; }, std::chrono::seconds(10)))
    throw std::runtime_error("dbus-daemon did not start");
  const std::string out = daemon_->output();
  address_ = out.substr(0, out.find('\n'));
  // Without the keyring program the bus still works, but keyring_ stays null and lock_keyring
  // returns false.
  if (!with_keyring || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return;

  // A keyring of its own: fresh data and run-time directories, so daemons of
  // tests running beside never share a control socket or a keyring file.
  keyring_home_ = std::make_unique<TempDir>();
  const auto home = keyring_home_->path();
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  // Child gives its program /dev/null as standard input, so a shell pipes in the password that
  // --unlock reads.
  keyring_ = std::make_unique<Child>(
      "/bin/sh",
      std::vector<std::string>{"-c", "printf zt-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                                        {"HOME", home.string()},
                                                        {"XDG_DATA_HOME", (home / "data").string()},
                                                        {"XDG_RUNTIME_DIR", (home / "run").string()}});
  GDBusConnection* bus = connect_bus(address_);
  if (!bus) throw std::runtime_error("private bus not reachable");
  // The limit is checked between polls, and one poll can itself take up to 4 s in its two calls,
  // so this may run somewhat past 20 s.
  const bool ready = eventually([&] { return keyring_ready(bus); }, std::chrono::seconds(20));
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  if (!ready) throw std::runtime_error("keyring daemon did not come up on the private bus");
}

bool PrivateBus::lock_keyring() {
  if (!keyring_) return false;
  Child gdbus("/usr/bin/gdbus",
              {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
               "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"},
              {{"DBUS_SESSION_BUS_ADDRESS", address_}});
  // A time-out gives nullopt, which does not equal 0, so it reports false just as a failed call
  // does.
  return gdbus.wait(std::chrono::seconds(20)) == 0;
}

}  // namespace zelvane::test
