#pragma once
// The updater as the rest of the program sees it (UpdateApi), and the page
// commands it owns (check_update, install_update).
//
// Threading: see UpdateApi; the constructor runs once at set-up on the main
// thread, after State exists.

#include <memory>

#include "core/error.hpp"
#include "update/update_api.hpp"

namespace zelvane::manifest {
struct AppContext;
}

namespace zelvane::shell {
class State;
class CommandDispatcher;
}  // namespace zelvane::shell

namespace zelvane::update {

struct Updater;

class UpdateSubsystem final : public UpdateApi {
 public:
  // Makes the updater with the tray entries and the desktop notice joined.
  UpdateSubsystem(const manifest::AppContext& manifest, shell::State& state);
  // Uses the caller's updater as it is, ways out included.
  UpdateSubsystem(shell::State& state, std::shared_ptr<Updater> updater);

  void start_loop() override;
  void check_now() override;
  void install() override;

  // Set once at construction; the object behind it is shared with the tasks.
  const std::shared_ptr<Updater>& updater() const { return updater_; }

 private:
  shell::State& state_;
  std::shared_ptr<Updater> updater_;
};

// The updater of the UpdateSubsystem connected to `state`; none when the
// state's update connection is something else.
std::shared_ptr<Updater> updater_of(shell::State& state);

core::Status register_update_commands(shell::CommandDispatcher& dispatcher);

}  // namespace zelvane::update
