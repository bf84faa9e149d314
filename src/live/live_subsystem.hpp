#pragma once
// The live subsystem as the rest of the program sees it (LiveApi), and the
// page commands it owns (test_notification, quick_reply, notify).
//
// Threading: see LiveApi. The subsystem lives as long as the process; its
// sessions' tasks run on the runtime given here.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "core/error.hpp"
#include "live/live_api.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::shell {
class State;
class CommandDispatcher;
}  // namespace zelvane::shell

namespace zelvane::live {

class LiveSubsystem final : public LiveApi {
 public:
  // Sets the background hooks every session of `state` gets.
  LiveSubsystem(shell::State& state, runtime::Runtime& runtime);

  void create_notifier() override;
  std::optional<NotifierCaps> notifier_capabilities() override;
  void set_notifier_icon(std::optional<std::filesystem::path> icon) override;
  void notify_system(const std::string& tag, const std::string& title, const std::string& body) override;
  core::Status show_web_notification(const std::string& tag, const std::string& title,
                                     const std::string& body) override;
  void decline_call(const std::string& call_id) override;
  std::shared_ptr<shell::SessionHandle> make_session(const shell::SessionStart& start) override;
  void spawn_session(const std::shared_ptr<shell::SessionHandle>& handle) override;
  void signal_session_stop(shell::SessionHandle& handle) override;
  std::optional<net::TarselSession> tarsel_snapshot() override;
  void set_session_notif_prefs(const core::NotifPrefs& prefs) override;
  bool wait_stopped(std::chrono::milliseconds limit) override;

 private:
  shell::State& state_;
  runtime::Runtime& runtime_;
  // Background connections spawned and not yet ended.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::size_t tasks_running_ = 0;
};

// Command `notify`: the web application's own notification, cut to its
// limits; nothing while the live connection is connected or when the
// administrator switched notifications off.
core::Status web_notify(shell::State& state, std::string_view title, std::string_view body);

core::Status register_live_commands(shell::CommandDispatcher& dispatcher);

}  // namespace zelvane::live
