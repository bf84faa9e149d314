/*
 * Records notifications in a bounded history and passes them through two filters before a backend
 * shows them. An event goes from show_notification into the history, then to the centre, which
 * drops a repeated key, counts the attempt against the burst limit and either shows it or has a
 * summary stand in. Summaries are throttled in turn: one that comes too soon waits for the flusher
 * thread. System notices take the same path with an empty key. The history and the centre live in
 * the shell state, so install_notify_center must run before anything can be shown.
 */
#include "live/notification.hpp"

#include <glib.h>

#include <algorithm>

#include "core/log.hpp"
#include "shell/state.hpp"

namespace zelvane::live {

void NotificationHistory::record(const Notification& n, const NotifMeta& meta) {
  std::lock_guard lock(mu_);
  // Dropping the older entry first keeps tags unique and moves a repeated tag to the newest end,
  // so it is trimmed last.
  std::erase_if(entries_, [&](const Entry& e) { return e.tag == n.tag; });
  entries_.push_back(Entry{n.tag, n, meta});
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::optional<std::pair<Notification, NotifMeta>> NotificationHistory::find(const std::string& tag) const {
  std::lock_guard lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->tag == tag) return std::pair{it->notification, it->meta};
  }
  return std::nullopt;
}

std::vector<NotificationHistory::Entry> NotificationHistory::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

NotifyCenter::NotifyCenter(std::shared_ptr<Notifier> notifier, const core::Clock* clock)
    : notifier_(std::move(notifier)), clock_(clock != nullptr ? clock : &core::system_clock()) {}

NotifyCenter::~NotifyCenter() {
  {
    std::lock_guard lock(summary_mu_);
    // Set under the lock so that the flusher cannot check the flag, miss the notify and then wait
    // forever. A summary still pending is dropped.
    stopping_ = true;
  }
  summary_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void NotifyCenter::show_summary(std::uint64_t count, core::Lang lang) {
  const auto now = clock_->steady_now();
  {
    std::lock_guard lock(summary_mu_);
    // With summaries wanted at 0 s, 0.5 s and 0.7 s for counts 1, 2 and 3, the first goes out at
    // once and the flusher sends 3 at 2 s.
    if (summary_shown_at_ && now - *summary_shown_at_ < kSummaryInterval) {
      // Folded into the next summary, which the flusher sends when the
      // interval is over, so the final count of a flood is always shown.
      // Counts from racing callers may arrive out of order: keep the highest.
      if (!summary_pending_ || summary_pending_->first < count) summary_pending_.emplace(count, lang);
      // Started under the lock, so racing callers cannot create two threads.
      if (!flusher_.joinable()) flusher_ = std::thread([this] { run_flusher(); });
      summary_cv_.notify_all();
      return;
    }
    summary_shown_at_ = now;
    summary_pending_.reset();
  }
  (void)notifier_->show(summary_notification(lang, count));
}

void NotifyCenter::run_flusher() {
  // The deadline is on the centre's clock, which a test may move: the wait is
  // cut into short real slices so that a moved clock is noticed soon.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(50);
  std::unique_lock lock(summary_mu_);
  for (;;) {
    if (stopping_) return;
    if (!summary_pending_) {
      summary_cv_.wait(lock);
      continue;
    }
    // The dereference holds because a summary becomes pending only after one was shown, and the
    // shown time is never cleared.
    const auto left = *summary_shown_at_ + kSummaryInterval - clock_->steady_now();
    if (left > std::chrono::nanoseconds::zero()) {
      summary_cv_.wait_for(lock, std::min(left, kSlice));
      continue;
    }
    const auto [count, lang] = *summary_pending_;
    summary_pending_.reset();
    summary_shown_at_ = clock_->steady_now();
    // Released so that callers of show_summary don't wait on the backend; the loop then reads all
    // shared state afresh.
    lock.unlock();
    (void)notifier_->show(summary_notification(lang, count));
    lock.lock();
  }
}

bool NotifyCenter::admit_key(const std::string& dedup_key) {
  const auto now = clock_->steady_now();
  std::lock_guard lock(recent_mu_);
  // Trimming comes before the insert, so the list can briefly hold 513 keys.
  while (!recent_keys_.empty() &&
         (now - recent_keys_.front().second > kDedupWindow || recent_keys_.size() > kMaxRecentKeys)) {
    recent_keys_.pop_front();
  }
  if (dedup_key.empty()) return true;
  for (const auto& [key, at] : recent_keys_) {
    // A repeat does not renew the time: a key admitted at 0 s is refused at 500 s but admitted
    // again at 601 s.
    if (key == dedup_key) return false;
  }
  recent_keys_.emplace_back(dedup_key, now);
  return true;
}

bool NotifyCenter::burst_hit(bool urgent) {
  const auto now = clock_->steady_now();
  std::size_t count = 0;
  {
    std::lock_guard lock(burst_mu_);
    while (!burst_.empty() && now - burst_.front() > kBurstWindow) burst_.pop_front();
    // Urgent and replaced attempts count too, so a steady flood keeps the window full and the
    // summary in force.
    burst_.push_back(now);
    count = burst_.size();
  }
  return count >= kBurstLimit && !urgent;
}

void NotifyCenter::show_guarded(const Notification& n, const std::string& dedup_key, core::Lang lang) {
  // Checked first so that repeats don't add to the burst count.
  if (!admit_key(dedup_key)) return;
  if (burst_hit(n.urgent)) {
    const auto count = suppressed_.fetch_add(1) + 1;
    show_summary(count, lang);
    return;
  }
  suppressed_.store(0);
  if (auto r = notifier_->show(n); !r) {
    log::warn(log::target::notify, "bildirim gösterilemedi: {}", r.error().text());
  }
}

Notification summary_notification(core::Lang lang, std::uint64_t n) {
  Notification s;
  s.tag = "summary";
  s.module = "summary";
  s.title = std::to_string(n) + " " + std::string(core::translate(lang, "more_notifications"));
  s.silent = true;
  return s;
}

void set_notification_image(std::optional<NotifImage>& image, const std::filesystem::path& path) {
  if (!image) return;
  const std::string& raw = path.native();
  // GLib replaces invalid bytes, since a file name may hold any bytes but a D-Bus string must be
  // UTF-8.
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  image->path = std::string(valid);
  g_free(valid);
}

std::shared_ptr<NotifyCenter> get_notifier(shell::State& state) { return state.notifier.get(); }

void record_shown(shell::State& state, const Notification& n, const NotifMeta& meta) {
  if (state.notification_history) state.notification_history->record(n, meta);
}

void show_notification(shell::State& state, const Notification& n, const std::string& dedup_key,
                       const NotifMeta& meta) {
  if (state.managed.notifications == false) return;
  // Recorded ahead of the filters, so the history also holds repeats and notifications that a
  // summary replaced.
  record_shown(state, n, meta);
  auto center = get_notifier(state);
  if (!center) return;
  center->show_guarded(n, dedup_key, state.lang);
}

void notify_system(shell::State& state, const std::string& tag, const std::string& title, const std::string& body) {
  auto center = get_notifier(state);
  if (!center) return;
  Notification n;
  n.tag = tag;
  n.module = "system";
  n.title = title;
  n.body = body;
  n.silent = true;
  NotifMeta meta;
  meta.link = "/activity";
  record_shown(state, n, meta);
  center->show_guarded(n, "", state.lang);
}

void install_notify_center(shell::State& state, std::shared_ptr<Notifier> notifier, const core::Clock* clock) {
  // An existing history is kept when the centre is installed again.
  if (!state.notification_history) state.notification_history = std::make_shared<NotificationHistory>();
  state.notifier.set(std::make_shared<NotifyCenter>(std::move(notifier), clock));
}

}  // namespace zelvane::live
