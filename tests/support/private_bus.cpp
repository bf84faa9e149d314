#include "support/private_bus.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace zelvane::test {

PrivateBus::PrivateBus(bool with_keyring) {
  daemon_ = std::make_unique<Child>("/usr/bin/dbus-daemon",
                                    std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                                    std::map<std::string, std::optional<std::string>>{});
  if (!eventually([&] { return daemon_->output().find('\n') != std::string::npos; }, std::chrono::seconds(10)))
    throw std::runtime_error("dbus-daemon did not start");
  const std::string out = daemon_->output();
  address_ = out.substr(0, out.find('\n'));
  if (!with_keyring || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return;

  // A keyring of its own: fresh data and run-time directories, so daemons of
  // tests running beside never share a control socket or a keyring file.
  keyring_home_ = std::make_unique<TempDir>();
  const auto home = keyring_home_->path();
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  keyring_ = std::make_unique<Child>(
      "/bin/sh",
      std::vector<std::string>{"-c", "printf zt-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                                        {"HOME", home.string()},
                                                        {"XDG_DATA_HOME", (home / "data").string()},
                                                        {"XDG_RUNTIME_DIR", (home / "run").string()}});
  // It prints its environment once the secrets component is on the bus.
  eventually([&] { return keyring_->output().find("GNOME_KEYRING_CONTROL") != std::string::npos; },
             std::chrono::seconds(10));
}

bool PrivateBus::lock_keyring() {
  if (!keyring_) return false;
  Child gdbus("/usr/bin/gdbus",
              {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
               "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"},
              {{"DBUS_SESSION_BUS_ADDRESS", address_}});
  return gdbus.wait(std::chrono::seconds(20)) == 0;
}

}  // namespace zelvane::test
