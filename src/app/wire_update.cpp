// Updates from the Tarsel server: the updater made right after State, its
// background loop at set-up step 30, the two commands, the tray's two update
// entries and the desktop notice of a found update.

#include <optional>

#include "app/wiring.hpp"
#include "live/notification.hpp"
#include "shell/tray.hpp"
#include "shell/ui.hpp"
#include "shell/update.hpp"
#include "shell/update_loop.hpp"

namespace zelvane::app {
namespace {

using shell::State;

// The entries' texts change on the main thread; the updater never waits for it.
void apply_tray(State* st, const shell::UpdateTrayTexts& texts) {
  (void)shell::ui::post([st, texts] {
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

const AddWiring kUpdate([](shell::AppParts& parts) {
  State* st = parts.state;
  st->updater = shell::make_updater(*parts.manifest, *st);
  st->updater->apply_tray = [st](const shell::UpdateTrayTexts& texts) { apply_tray(st, texts); };
  st->updater->notify = [st](std::string title, std::string body) { live::notify_system(*st, "update", title, body); };
  st->hooks.update_loop = [st] { shell::spawn_update_loop(*st); };

  auto& d = *parts.dispatcher;
  registered(d.register_async("check_update",
                              [](std::shared_ptr<const shell::Call> c, shell::Done done) {
                                shell::check_update(*c->state, c->caller.label, [done](auto r) {
                                  if (!r) return done(core::fail(r.error()));
                                  done(core::json::parse(shell::update_info_json(*r)));
                                });
                              }),
             "check_update");
  registered(d.register_async("install_update",
                              [](std::shared_ptr<const shell::Call> c, shell::Done done) {
                                shell::install_update(*c->state,
                                                      [done](core::Status result) { done(null_or_error(result)); });
                              }),
             "install_update");
});

}  // namespace
}  // namespace zelvane::app
