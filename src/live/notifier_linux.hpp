#pragma once
// The freedesktop notifier: org.freedesktop.Notifications on the session bus.
//
// All bus work runs on one thread of the notifier's own ("zelvane-notify"),
// which owns a GLib main context: the connection, the capability query, the
// one signal subscription, the shows and the closes. The thread meets the
// server before its loop turns, so shows handed over meanwhile wait on its
// context and are sent, with the right actions, once the capabilities are
// known. Signals are routed by
// notification id; an ActionInvoked or NotificationClosed that arrives before
// the reply of its Notify is kept until that reply names its id, so an early
// click is not lost.
//
// Threading: every public call may come from any thread and never waits on
// the bus, create() included: a slow or absent notification server (bus
// activation can take seconds) holds up only the notifier's thread.
// on_action runs on the notifier's thread and must only hand work on (the
// program posts it to the main thread).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "live/notification.hpp"

namespace zelvane::live {

class LinuxNotifier final : public Notifier {
 public:
  using OnAction = std::function<void(std::string tag, NotifAction action)>;
  static constexpr std::size_t kMaxWatched = 48;

  struct Options {
    // Bus address for tests; empty: the session bus.
    std::string bus_address;
    // Longest wait for GetCapabilities on the notifier's thread; shows wait
    // behind it.
    int capabilities_timeout_ms = 5000;
    // Paces the log lines of failed shows; null: the system clock.
    const core::Clock* clock = nullptr;
  };

  // Never fails: without a bus or an answer the notifier has no actions and
  // each show logs its failure.
  static std::shared_ptr<LinuxNotifier> create(OnAction on_action, Options options);
  static std::shared_ptr<LinuxNotifier> create(OnAction on_action) { return create(std::move(on_action), Options{}); }
  ~LinuxNotifier() override;

  // Without actions until the server has listed them.
  NotifierCaps capabilities() const override;
  core::Status show(const Notification& n) override;
  void close(const std::string& tag) override;
  const char* backend_name() const override { return "freedesktop"; }
  void set_default_icon(std::optional<std::string> icon) override;

  // For tests: how many notifications are watched now, and the tags watched.
  std::size_t watching() const;
  // Returns once the server has been met, everything queued on the
  // notifier's thread so far has run and every Notify sent has its answer.
  void flush() const;

  struct Impl;

 private:
  explicit LinuxNotifier(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;".
std::string escape_body(std::string_view body);

}  // namespace zelvane::live
