#pragma once
// The updater's phase, as the About page and the tray show it.

#include <optional>
#include <string>
#include <utility>

namespace zelvane::shell {

struct UpdateStatus {
  enum class Phase { Idle, Checking, UpToDate, Available, Managed, Failed, Downloading, Installing, InstallFailed };
  Phase phase = Phase::Idle;
  std::string version;                // Available
  std::optional<unsigned> percent;    // Downloading; none when the size is unknown
  std::string reason;                 // Failed, InstallFailed: "no_server", "network", "server", "signature", "other"
  bool operator==(const UpdateStatus&) const = default;

  static UpdateStatus of(Phase p) {
    UpdateStatus s;
    s.phase = p;
    return s;
  }
  static UpdateStatus idle() { return {}; }
  static UpdateStatus checking() { return of(Phase::Checking); }
  static UpdateStatus up_to_date() { return of(Phase::UpToDate); }
  static UpdateStatus available(std::string v) {
    UpdateStatus s = of(Phase::Available);
    s.version = std::move(v);
    return s;
  }
  static UpdateStatus managed() { return of(Phase::Managed); }
  static UpdateStatus failed(std::string r) {
    UpdateStatus s = of(Phase::Failed);
    s.reason = std::move(r);
    return s;
  }
  static UpdateStatus downloading(std::optional<unsigned> p) {
    UpdateStatus s = of(Phase::Downloading);
    s.percent = p;
    return s;
  }
  static UpdateStatus installing() { return of(Phase::Installing); }
  static UpdateStatus install_failed(std::string r) {
    UpdateStatus s = of(Phase::InstallFailed);
    s.reason = std::move(r);
    return s;
  }
};

// Checking, Downloading and Installing: a check or an install is running.
bool is_busy(const UpdateStatus& status) noexcept;

// "idle", "checking", "up_to_date", …
const char* phase_name(UpdateStatus::Phase phase) noexcept;

// The compact JSON form: {"phase":…} followed by the phase's own data, e.g.
// {"phase":"downloading","percent":42} or {"phase":"downloading","percent":null}.
std::string update_status_json(const UpdateStatus& status);

}  // namespace zelvane::shell
