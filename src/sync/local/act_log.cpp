/*
 * Turns each act on a file into one Info line with a Turkish verb, passed through a single gate
 * shared by the whole process. The gate counts what it holds back, and flush_file_acts writes that
 * count out.
 */
#include "sync/local/act_log.hpp"

#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/time.hpp"

namespace zelvane::sync {

namespace {

// Made on first use and never freed, so a call during static destruction still finds it.
log::RecordGate& gate() {
  // Generous: a user's own reorganisation of a few hundred files is read in
  // full; only a flood is counted instead of written.
  static auto* g = new log::RecordGate(log::Level::Info, log::target::sync, "dosya işlemi",
                                       log::RecordGate::Limits{.burst = 500, .steady = 60, .period = std::chrono::seconds(60)});
  return *g;
}

}  // namespace

std::string_view file_act_name(FileAct act) noexcept {
  switch (act) {
    case FileAct::Moved: return "taşındı";
    case FileAct::Trashed: return "çöpe taşındı";
    case FileAct::Replaced: return "üzerine yazıldı";
    case FileAct::KeptAsCopy: return "çakışma kopyası olarak saklandı";
    case FileAct::SentAsNew: return "yeni öğe olarak gönderildi";
    case FileAct::PutBack: return "yerine geri kondu";
  }
  return "?";
}

void log_file_act(FileAct act, std::string_view rule, std::string_view path, std::string_view to) {
  // Tested before the gate, so that lines the level drops use up none of the burst.
  if (!log::enabled(log::Level::Info, log::target::sync)) return;
  if (!gate().admit(core::system_clock().steady_now())) return;
  if (to.empty()) {
    log::info(log::target::sync, "dosya {}: {} (kural: {})", file_act_name(act), path, rule);
  } else {
    log::info(log::target::sync, "dosya {}: {} -> {} (kural: {})", file_act_name(act), path, to, rule);
  }
}

void flush_file_acts() { gate().flush(core::system_clock().steady_now()); }

}  // namespace zelvane::sync
