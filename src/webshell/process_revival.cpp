#include "webshell/process_revival.hpp"

#include <webkit2/webkit2.h>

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

}  // namespace

bool ProcessRevival::admit(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < kInterval) return false;
  last_ = now;
  return true;
}

void revive_after_process_end(Window& window, ProcessRevival& revival, ProcessEnd why) {
  const auto now = core::system_clock().steady_now();
  // Windows are bounded in number, and each reloads once a minute at most;
  // the gates keep the log to a few lines a minute all the same.
  if (revival.admit(now)) {
    static auto* reloaded = new log::RecordGate(log::Level::Info, log::target::app, "sayfa süreci yeniden");
    if (reloaded->admit(now)) {
      log::info(log::target::app, "{} penceresinin sayfa süreci {}; sayfa yeniden yükleniyor", window.label(),
                why_text(why));
    }
    webkit_web_view_reload(window.web_view());
    return;
  }
  static auto* left = new log::RecordGate(log::Level::Warn, log::target::app, "sayfa süreci bırakıldı");
  if (left->admit(now)) {
    log::warn(log::target::app,
              "{} penceresinin sayfa süreci bir dakika içinde yeniden {}; pencere olduğu gibi bırakıldı", window.label(),
              why_text(why));
  }
}

}  // namespace zelvane::webshell
