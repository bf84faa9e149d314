/*
 * Turns the updater's status into a busy test, a fixed word per phase, and a JSON object whose
 * second key depends on the phase.
 */
#include "shell/update_status.hpp"

#include <nlohmann/json.hpp>

namespace zelvane::shell {

bool is_busy(const UpdateStatus& status) noexcept {
  using P = UpdateStatus::Phase;
  return status.phase == P::Checking || status.phase == P::Downloading || status.phase == P::Installing;
}

const char* phase_name(UpdateStatus::Phase phase) noexcept {
  using P = UpdateStatus::Phase;
  // Without a default case, compilers that check enum switches can report a phase that has no
  // word.
  switch (phase) {
    case P::Idle: return "idle";
    case P::Checking: return "checking";
    case P::UpToDate: return "up_to_date";
    case P::Available: return "available";
    case P::Managed: return "managed";
    case P::Failed: return "failed";
    case P::Downloading: return "downloading";
    case P::Installing: return "installing";
    case P::InstallFailed: return "install_failed";
  }
  return "idle";
}

std::string update_status_json(const UpdateStatus& status) {
  using P = UpdateStatus::Phase;
  // Keeps insertion order; the plain json type sorts its keys and would put "percent" before
  // "phase".
  nlohmann::ordered_json j;
  j["phase"] = phase_name(status.phase);
  switch (status.phase) {
    case P::Available: j["version"] = status.version; break;
    case P::Failed:
    case P::InstallFailed: j["reason"] = status.reason; break;
    case P::Downloading:
      if (status.percent) j["percent"] = *status.percent;
      else j["percent"] = nullptr;
      break;
    default: break;
  }
  // Indent -1 gives a single line, and invalid UTF-8 in a version or reason is replaced instead of
  // throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelvane::shell
