#pragma once
// Reads and drives a program's tray menu the way a desktop panel does: the
// com.canonical.dbusmenu object that its StatusNotifierItem exports.
//
// Threading: every call blocks on the bus over the client's own connection.
// When the menu is served by the calling thread's main loop (an in-process
// tray), call from another thread while that loop turns.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace zelvane::test {

struct MenuEntry {
  int id = 0;
  std::string label;        // empty for separators
  bool enabled = true;
  bool visible = true;
  std::string type;         // "separator" or empty
  std::string toggle_type;  // "checkmark", "radio" or empty
  int toggle_state = 0;     // 1 checked, 0 unchecked
  int depth = 0;            // 0 for the entries of the top menu
};

class DbusMenuClient {
 public:
  // The menu at (bus name, object path) on the bus at bus_address.
  DbusMenuClient(const std::string& bus_address, std::string name, std::string path);
  ~DbusMenuClient();
  DbusMenuClient(DbusMenuClient&&) noexcept;
  DbusMenuClient& operator=(DbusMenuClient&&) = delete;
  DbusMenuClient(const DbusMenuClient&) = delete;
  DbusMenuClient& operator=(const DbusMenuClient&) = delete;

  // Waits until the process pid owns a bus connection that exports a
  // com.canonical.dbusmenu object; nullopt after the limit.
  static std::optional<DbusMenuClient> find(const std::string& bus_address, pid_t pid,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20));

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Every entry, depth first, the root left out. A failed read is tried again
  // for up to 30 s; empty only when it never succeeds.
  std::vector<MenuEntry> layout() const;
  // The first entry with exactly this label, read now.
  std::optional<MenuEntry> entry(std::string_view label) const;
  // Reads the layout right before the click (ids change when the menu is
  // rebuilt), then sends Event(id, "clicked"). False when no entry has had
  // the label for 30 s or the call fails.
  bool click(std::string_view label) const;

 private:
  GDBusConnection* conn_ = nullptr;
  std::string name_;
  std::string path_;
};

}  // namespace zelvane::test
