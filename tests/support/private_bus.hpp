#pragma once
// A session bus of its own for one test, so programs that claim a bus name
// (single instance, notifications, the keyring) never meet those of tests
// running beside. By default an unlocked keyring serves the bus: a program's
// token lookup at start then answers at once, as on a signed-in desktop,
// instead of waiting on a keyring that was never created.

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

struct _GDBusConnection;

namespace zelvane::test {

// A message-bus connection to address, or nullptr when none is made within
// 30 s: a bus that accepts and then never answers ends a test with a
// failure, not a hang. The caller unrefs it; error, if given, says why none.
_GDBusConnection* connect_bus(const std::string& address, std::string* error = nullptr);

class PrivateBus {
 public:
  explicit PrivateBus(bool with_keyring = true);
  const std::string& address() const { return address_; }
  // Locks the keyring's "login" collection: a secret call then makes the
  // daemon ask an unlock prompt that nobody answers. False without a keyring.
  bool lock_keyring();

 private:
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<TempDir> keyring_home_;
  std::unique_ptr<Child> keyring_;
  std::string address_;
};

}  // namespace zelvane::test
