#pragma once
// The updater as the rest of the program sees it (UpdateApi), and the page
// commands it owns (check_update, install_update).
//
// Threading: see UpdateApi; the constructor runs once at set-up on the main
// thread, after State exists.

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

class UpdateSubsystem final : public UpdateApi {
 public:
  // Makes State::updater with the tray entries and the desktop notice joined.
  UpdateSubsystem(const manifest::AppContext& manifest, shell::State& state);

  void start_loop() override;
  void check_now() override;
  void install() override;

 private:
  shell::State& state_;
};

core::Status register_update_commands(shell::CommandDispatcher& dispatcher);

}  // namespace zelvane::update
