#pragma once
// The updater's phase, as the About page and the tray show it.

#include <optional>
#include <string>

namespace zelvane::shell {

struct UpdateStatus {
  enum class Phase { Idle, Checking, UpToDate, Available, Managed, Failed, Downloading, Installing, InstallFailed };
  Phase phase = Phase::Idle;
  std::string version;                // Available
  std::optional<unsigned> percent;    // Downloading; none when the size is unknown
  std::string reason;                 // Failed, InstallFailed: "no_server", "network", "server", "signature", "other"
  bool operator==(const UpdateStatus&) const = default;
};

}  // namespace zelvane::shell
