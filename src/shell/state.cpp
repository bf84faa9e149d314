/*
 * Holds the set-up values, hands out the connected subsystems, and answers questions that combine
 * the managed configuration with the user's settings.
 */
#include "shell/state.hpp"

#include <cstdio>
#include <cstdlib>

namespace zelvane::shell {

State::State(Init init)
    : settings(std::move(init.settings), std::move(init.settings_path)),
      managed(std::move(init.managed)),
      data_dir(std::move(init.data_dir)),
      log_dir(std::move(init.log_dir)),
      net(std::move(init.net)),
      tokens(std::move(init.tokens)),
      sync_lang(init.lang),
      lang(init.lang) {}

// Connections is made of references and cannot be assigned, so emplace builds the copy in place;
// the subsystems themselves must outlive their use here.
void State::connect(const Connections& connections) { connections_.emplace(connections); }

const State::Connections& State::connection() const {
  // Connected by the composition root before anything can call through it.
  if (!connections_) {
    std::fprintf(stderr, "State used before the program's subsystems were connected\n");
    std::abort();
  }
  return *connections_;
}

std::optional<std::string> State::server_url() const {
  // Held until the return value is built, so the record cannot change halfway through.
  std::lock_guard lock(settings.mutex());
  return core::server_url(managed, settings.record());
}

std::string State::update_channel() const {
  std::lock_guard lock(settings.mutex());
  return core::update_channel(managed, settings.record());
}

bool State::memory_saver_enabled() const {
  std::lock_guard lock(settings.mutex());
  return core::memory_saver_enabled(managed, settings.record());
}

}  // namespace zelvane::shell
