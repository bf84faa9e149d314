#pragma once
// A StatusNotifierWatcher stand-in, as a desktop panel runs it: it owns the
// well-known name on a bus, on a connection and thread of its own, and
// records every item that registers.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace zelvane::test {

class SniWatcher {
 public:
  // An empty address: the session bus of DBUS_SESSION_BUS_ADDRESS.
  explicit SniWatcher(std::string bus_address = {});
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // The watcher's name is owned.
  bool ready() const;
  // (bus name, object path) of the first registered item.
  std::optional<std::pair<std::string, std::string>> item() const;

  struct Impl;

 private:
  void run();

  std::string address_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ready_ = false;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<std::pair<std::string, std::string>> items_;
};

// A string property of a registered item, read over its own connection to the
// bus (blocking: when the item is served by this thread's main loop, call it
// from another thread). Empty when it cannot be read.
std::string sni_item_property(const std::string& bus_address, const std::pair<std::string, std::string>& item,
                              const char* property);

}  // namespace zelvane::test
