#pragma once
// The set-up step: runs once on the main thread as the event loop's first act
// and prepares, in a fixed order, the log, the configuration sources, the
// network configuration, the language, the settings, State, the side states,
// the notifier, start at login, the tray, the server's command grant, the
// brand, the session, the main window, deep links, start documents and the
// two background loops.

#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "net/pac_handle.hpp"
#include "shell/start_args.hpp"

namespace zelvane::shell {

struct AppParts;

// The remote-control and share-panel states' seeds, registered with the
// registry at steps 16 and 17 for their subsystem to take over.
struct SharePanelSeed {
  std::filesystem::path path;        // "share-panel.json" in the configuration directory
  std::optional<double> x, y;        // the stored position, when valid
};
struct ControlSeed {
  unsigned next_session = 1;
  int lang = 0;  // core::Lang
};

// Runs the set-up steps; wirings run right after State is built.
core::Status setup(AppParts& parts, StartArgs args, const std::vector<std::function<void(AppParts&)>>& wirings);

// Step 18: whether the session's notification service offers actions.
bool probe_notification_actions();

}  // namespace zelvane::shell
