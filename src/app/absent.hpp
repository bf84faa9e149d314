#pragma once
// The subsystems this program does not have yet, each as one explicit
// stand-in: their queries answer as a program without them would, their
// actions do nothing, and their page commands are never registered, so the
// dispatcher answers "Command … is not available".
//
// Threading: any thread.

#include <optional>
#include <string>
#include <vector>

#include "control/control_api.hpp"
#include "office/office_api.hpp"
#include "securebrowser/secure_browser_api.hpp"
#include "sync/sync_api.hpp"

namespace zelvane::shell {
class State;
}

namespace zelvane::app {

// Folder sync: no pairs run; the status shows the settings' pairs without a
// run-time state.
class AbsentSync final : public sync::SyncApi {
 public:
  explicit AbsentSync(shell::State& state) : state_(state) {}
  void start() override {}
  void stop() override {}
  void set_session(std::optional<net::TarselSession>, const std::string&) override {}
  core::json::Value status() override;
  core::SyncStatusTable status_table() override { return {}; }
  std::string device_name() override;
  void pause_all(bool) override {}
  void open_folder() override {}

 private:
  shell::State& state_;
};

class AbsentOffice final : public office::OfficeApi {
 public:
  bool is_office_document(const std::filesystem::path&) override { return false; }
  void queue_files(std::vector<std::string>) override {}
  void pick_and_open_file() override {}
  void save_local_copy() override {}
};

class AbsentControl final : public control::ControlApi {
 public:
  std::optional<std::string> active_control_window() override { return std::nullopt; }
  void stop_control(const std::string&) override {}
  std::optional<std::string> share_panel_target() override { return std::nullopt; }
  void close_share_panel() override {}
};

class AbsentSecureBrowser final : public securebrowser::SecureBrowserApi {
 public:
  void close_all() override {}
};

}  // namespace zelvane::app
