#include "update/update_subsystem.hpp"

#include <optional>
#include <utility>

#include "live/live_api.hpp"
#include "runtime/ui.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state.hpp"
#include "tray/tray.hpp"
#include "update/update.hpp"
#include "update/update_loop.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::update {

namespace {

// The entries' texts change on the main thread; the updater never waits for it.
void apply_tray(shell::State* st, const tray::UpdateEntries& texts) {
  (void)runtime::ui::post([st, texts] {
    const auto items = st->tray_items.get();
    if (!items) return;
    if (auto e = items->check_update_item) {
      (void)e->set_text(texts.check_text);
      (void)e->set_enabled(texts.check_enabled);
    }
    if (auto e = items->install_update_item) {
      (void)e->set_text(texts.install_text);
      (void)e->set_enabled(texts.install_enabled);
    }
  });
}

}  // namespace

UpdateSubsystem::UpdateSubsystem(const manifest::AppContext& manifest, shell::State& state)
    : UpdateSubsystem(state, make_updater(manifest, state)) {
  shell::State* st = &state;
  updater_->apply_tray = [st](const tray::UpdateEntries& texts) { apply_tray(st, texts); };
  updater_->notify = [st](std::string title, std::string body) { st->live().notify_system("update", title, body); };
}

UpdateSubsystem::UpdateSubsystem(shell::State& state, std::shared_ptr<Updater> updater)
    : state_(state), updater_(std::move(updater)) {}

std::shared_ptr<Updater> updater_of(shell::State& state) {
  const auto* self = dynamic_cast<const UpdateSubsystem*>(&state.updates());
  return self ? self->updater() : nullptr;
}

void UpdateSubsystem::start_loop() { spawn_update_loop(state_); }

void UpdateSubsystem::check_now() { update_check_task(state_, std::nullopt); }

void UpdateSubsystem::install() { update_install_task(state_); }

core::Status register_update_commands(shell::CommandDispatcher& d) {
  const core::Status results[] = {
      // Every check ends in the update dialog, which is raised: a page's
      // checks, which carry no word of a click, take their turn in the pace
      // of the windows pages ask for, and past it hear "busy" as while a
      // check runs.
      d.register_async("check_update",
                       [](std::shared_ptr<const shell::Call> c, shell::Done done) {
                         if (!c->state->windows().pace_unasked_window()) return done(core::fail("busy"));
                         check_update(*c->state, c->caller.label, [done](auto r) {
                           if (!r) return done(core::fail(r.error()));
                           done(core::json::parse(update_info_json(*r)));
                         });
                       }),
      // An install asks for the administrator's password (pkexec), and a
      // failed one leaves the update pending for the next ask: paced as above.
      d.register_async("install_update",
                       [](std::shared_ptr<const shell::Call> c, shell::Done done) {
                         if (!c->state->windows().pace_unasked_window()) return done(core::fail("busy"));
                         install_update(*c->state, shell::answer_null(std::move(done)));
                       }),
  };
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace zelvane::update
