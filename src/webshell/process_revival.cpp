#include "webshell/process_revival.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/time.hpp"
#include "webshell/window.hpp"

namespace zelvane::webshell {

namespace {

std::string_view why_text(ProcessEnd why) {
  switch (why) {
    case ProcessEnd::Crashed:
      return "çöktü";
    case ProcessEnd::MemoryLimit:
      return "bellek sınırını aştı";
    case ProcessEnd::Ended:
      return "sonlandırıldı";
  }
  return "sona erdi";
}

// Windows are bounded in number, and each reloads once a minute at most on
// its own; the gates keep the log to a few lines a minute all the same.
log::RecordGate& reload_gate() {
  static auto* gate = new log::RecordGate(log::Level::Info, log::target::app, "sayfa süreci yeniden");
  return *gate;
}

}  // namespace

ProcessRevival::~ProcessRevival() { drop_held(); }

bool ProcessRevival::admit(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < kInterval) return false;
  last_ = now;
  return true;
}

void ProcessRevival::reloaded(std::chrono::steady_clock::time_point now) { last_ = now; }

std::chrono::steady_clock::duration ProcessRevival::wait(std::chrono::steady_clock::time_point now) const {
  if (!last_) return {};
  return std::max(std::chrono::steady_clock::duration{}, *last_ + kInterval - now);
}

void ProcessRevival::hold(std::chrono::steady_clock::duration wait, std::function<void()> reload) {
  drop_held();
  reload_ = std::move(reload);
  // Rounded up: fired a moment early, the reload would be refused again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count() + 1;
  timer_ = g_timeout_add(static_cast<guint>(ms), &ProcessRevival::on_due, this);
}

std::function<void()> ProcessRevival::take_held() {
  auto out = std::move(reload_);
  drop_held();
  return out;
}

void ProcessRevival::drop_held() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  reload_ = nullptr;
}

int ProcessRevival::on_due(void* data) {
  auto* self = static_cast<ProcessRevival*>(data);
  self->timer_ = 0;  // this source ends as it returns
  auto run = std::move(self->reload_);
  self->reload_ = nullptr;
  if (run) run();
  return G_SOURCE_REMOVE;
}

void revive_after_process_end(Window& window, ProcessRevival& revival, ProcessEnd why) {
  const auto now = core::system_clock().steady_now();
  if (revival.admit(now)) {
    if (reload_gate().admit(now)) {
      log::info(log::target::app, "{} penceresinin sayfa süreci {}; sayfa yeniden yükleniyor", window.label(),
                why_text(why));
    }
    revival.drop_held();
    webkit_web_view_reload(window.web_view());
    return;
  }
  static auto* held = new log::RecordGate(log::Level::Warn, log::target::app, "sayfa süreci bekletildi");
  if (held->admit(now)) {
    log::warn(log::target::app,
              "{} penceresinin sayfa süreci bir dakika içinde yeniden {}; sayfa dakika dolunca ya da pencere "
              "gösterilince yeniden yüklenecek",
              window.label(), why_text(why));
  }
  // The window and its revival live together: the held reload goes with them.
  revival.hold(revival.wait(now), [&window, &revival] {
    const auto due = core::system_clock().steady_now();
    if (reload_gate().admit(due)) {
      log::info(log::target::app, "{} penceresinin bekletilen sayfası yeniden yükleniyor", window.label());
    }
    // Counted whatever brought it, the minute or the user: the next end within the minute waits again.
    revival.reloaded(due);
    webkit_web_view_reload(window.web_view());
  });
}

void revive_on_show(ProcessRevival& revival) {
  if (auto run = revival.take_held()) run();
}

}  // namespace zelvane::webshell
