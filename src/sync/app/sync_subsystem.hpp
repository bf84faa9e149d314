#pragma once
// Folder sync as the rest of the program sees it: the controller, its pair
// loops on the shared runtime, and the operations behind the sync commands
// and the tray.
//
// Threading: any thread unless noted; nothing here waits on a round, a scan,
// a transfer or the network. open_pair_folder runs on the main thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sync/app/controller.hpp"
#include "sync/app/pair_loop.hpp"
#include "sync/app/watchdog.hpp"
#include "sync/sync_api.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace boost::asio {
class thread_pool;
}

namespace zelvane::sync {

class RoundGate;

// A round that always fails with an Io error, for a program assembled
// without the sync engine.
RoundRunner unavailable_round();

// The sync engine's round, run on the blocking pool: it waits on the network,
// the disk and hashing, so never on a runtime worker or the main thread.
RoundRunner engine_round(boost::asio::thread_pool& pool);

class SyncSubsystem final : public SyncApi {
 public:
  SyncSubsystem(shell::State& state, runtime::Runtime& runtime, RoundRunner round);
  ~SyncSubsystem() override;

  void start() override;
  void stop() override;
  void set_session(std::optional<net::TarselSession> session, const std::string& server) override;
  core::json::Value status() override;
  core::SyncStatusTable status_table() override;
  std::string device_name() override;
  void pause_all(bool paused) override;
  void open_folder() override;

  // sync_remove: the pair leaves the settings at once; its state file and
  // status go once its loop has ended. An id that cannot be a file name
  // changes nothing, not even the settings file.
  void remove_pair(const std::string& id);
  // Main thread: the desktop's folder handler; "none" when there is no pair.
  core::Status open_pair_folder(const std::optional<std::string>& id);

  SyncController& controller() { return *controller_; }

 private:
  shell::State& state_;
  runtime::Runtime& runtime_;
  RoundRunner round_;
  std::string device_;
  // Bounds the rounds that hold a thread of the blocking pool at once.
  std::shared_ptr<RoundGate> round_gate_;
  std::unique_ptr<SyncController> controller_;
  // Looks at the loops twice a minute from a thread of its own, so that a
  // stall of the runtime's workers is seen too.
  SyncWatchdog watchdog_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::thread watch_thread_;
};

}  // namespace zelvane::sync
