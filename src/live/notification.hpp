#pragma once
// Notification records, the notifier interface, the history of shown
// notifications and the notification centre (de-duplication, burst summary).
//
// Threading: every function here may be called from any thread. The history,
// the recent keys, the burst list and the summary throttle each have a lock of
// their own, taken one at a time for a short change; the notifier's show is
// called with none held. A centre owns one thread, started lazily, that sends
// the last summary of a flood once the throttle interval has passed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/i18n.hpp"
#include "core/time.hpp"

namespace zelvane::shell {
class State;
}

namespace zelvane::live {

struct NotifImage {
  std::string user_id;              // whose photo is wanted
  std::optional<std::string> path;  // the local image file once known
  bool operator==(const NotifImage&) const = default;
};

struct Notification {
  std::string tag;
  std::string module;
  std::string title;
  std::string body;  // plain text; the notifier escapes markup
  std::vector<std::pair<std::string, std::string>> actions;  // (key, label)
  std::string reply_label;
  std::string category;
  std::optional<std::string> reply_placeholder;
  std::optional<NotifImage> image;
  bool silent = false;
  bool urgent = false;
  bool operator==(const Notification&) const = default;
};

struct NotifMeta {
  std::string link;
  std::optional<std::pair<std::string, std::int64_t>> conversation;  // (id, seq)
  std::optional<std::string> activity_id;
  std::map<std::string, std::string> action_links;
  bool operator==(const NotifMeta&) const = default;
};

// What the user did with a shown notification.
struct NotifDefault {
  bool operator==(const NotifDefault&) const = default;
};
struct NotifActionKey {
  std::string key;
  bool operator==(const NotifActionKey&) const = default;
};
struct NotifReply {
  std::string text;
  bool operator==(const NotifReply&) const = default;
};
using NotifAction = std::variant<NotifDefault, NotifActionKey, NotifReply>;

struct NotifierCaps {
  bool actions = false;
  bool inline_reply = false;
  bool replaces_by_tag = false;  // set by a backend that withdraws by tag; read nowhere
};

// The notification backend. Implementations never wait on the bus in these
// calls: show and close hand the work to a task of their own.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotifierCaps capabilities() const = 0;
  virtual core::Status show(const Notification& n) = 0;
  virtual void close(const std::string& tag) = 0;
  virtual const char* backend_name() const = 0;
  virtual void set_default_icon(std::optional<std::string> icon) = 0;
};

// The last 200 shown notifications, at most one per tag, oldest first.
class NotificationHistory {
 public:
  static constexpr std::size_t kMaxEntries = 200;

  struct Entry {
    std::string tag;
    Notification notification;
    NotifMeta meta;
  };

  void record(const Notification& n, const NotifMeta& meta);
  // The newest entry with that tag (byte for byte), copied.
  std::optional<std::pair<Notification, NotifMeta>> find(const std::string& tag) const;
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

// The notifier with the show policy around it.
class NotifyCenter {
 public:
  static constexpr std::chrono::seconds kDedupWindow{600};
  static constexpr std::size_t kMaxRecentKeys = 512;
  static constexpr std::chrono::seconds kBurstWindow{10};
  static constexpr std::size_t kBurstLimit = 6;  // this many within the window shows the summary
  // During a flood the summary is sent at most once per interval; the count
  // that is still unshown when an interval ends is sent then.
  static constexpr std::chrono::milliseconds kSummaryInterval{2000};

  explicit NotifyCenter(std::shared_ptr<Notifier> notifier, const core::Clock* clock = nullptr);
  ~NotifyCenter();
  NotifyCenter(const NotifyCenter&) = delete;
  NotifyCenter& operator=(const NotifyCenter&) = delete;

  Notifier& notifier() const { return *notifier_; }
  const std::shared_ptr<Notifier>& notifier_ptr() const { return notifier_; }

  // The de-duplication check and the burst guard, then the show: a repeat of
  // a recent key is dropped; the sixth non-urgent show within ten seconds is
  // replaced by the summary, which goes out at most once per summary interval
  // (the count it missed goes out when the interval ends). An empty key only
  // trims the recent keys.
  void show_guarded(const Notification& n, const std::string& dedup_key, core::Lang lang);

  // Only the recent-key check (true: go on and show; false: a repeat).
  bool admit_key(const std::string& dedup_key);
  // Counts one show attempt; true when the summary must stand in for it.
  bool burst_hit(bool urgent);
  std::uint64_t suppressed() const { return suppressed_.load(); }

 private:
  // Shows the summary for `count` now, or leaves it to the flusher when a
  // summary went out less than an interval ago.
  void show_summary(std::uint64_t count, core::Lang lang);
  void run_flusher();

  std::shared_ptr<Notifier> notifier_;
  const core::Clock* clock_;
  std::mutex recent_mu_;
  std::deque<std::pair<std::string, core::SteadyTime>> recent_keys_;
  std::mutex burst_mu_;
  std::deque<core::SteadyTime> burst_;
  std::atomic<std::uint64_t> suppressed_{0};

  // The summary throttle, timed by clock_; the flusher thread starts with
  // the first summary that has to wait.
  std::mutex summary_mu_;
  std::condition_variable summary_cv_;
  std::optional<core::SteadyTime> summary_shown_at_;
  std::optional<std::pair<std::uint64_t, core::Lang>> summary_pending_;
  bool stopping_ = false;
  std::thread flusher_;
};

// The summary that stands in for a flood: "{n} {more_notifications}".
Notification summary_notification(core::Lang lang, std::uint64_t n);

void set_notification_image(std::optional<NotifImage>& image, const std::filesystem::path& path);

// The centre held by the state, or none before set-up made one.
std::shared_ptr<NotifyCenter> get_notifier(shell::State& state);

void record_shown(shell::State& state, const Notification& n, const NotifMeta& meta);

// An event notification: managed switch, history, then the guarded show.
void show_notification(shell::State& state, const Notification& n, const std::string& dedup_key,
                       const NotifMeta& meta);

// A notice of the system itself (sync, downloads, session expiry ...).
void notify_system(shell::State& state, const std::string& tag, const std::string& title, const std::string& body);

// Makes the history and the centre around a backend and stores both in the
// state (set-up calls it once, after creating the backend).
void install_notify_center(shell::State& state, std::shared_ptr<Notifier> notifier,
                           const core::Clock* clock = nullptr);

}  // namespace zelvane::live
