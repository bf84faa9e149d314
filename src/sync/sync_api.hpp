#pragma once
// What folder sync offers the rest of the program.
//
// Threading: any thread; none of these waits on a round, a transfer or the
// network.

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "net/tarsel.hpp"

namespace zelvane::sync {

class SyncApi {
 public:
  virtual ~SyncApi() = default;
  // (Re)starts the pair loops for the current server and settings.
  virtual void start() = 0;
  virtual void stop() = 0;
  // The running session's access (none when it ends) and its server.
  virtual void set_session(std::optional<net::TarselSession> session, const std::string& server) = 0;
  // The object that `sync_status` answers and `get_settings` carries.
  virtual core::json::Value status() = 0;
  // The run-time status of each pair, for the tray's sync line.
  virtual core::SyncStatusTable status_table() = 0;
  virtual std::string device_name() = 0;
  // Pauses or resumes every pair (the tray's entry).
  virtual void pause_all(bool paused) = 0;
  // Opens the first pair's folder of the current server in the file manager.
  virtual void open_folder() = 0;
};

}  // namespace zelvane::sync
