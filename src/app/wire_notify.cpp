// Desktop notifications: the freedesktop notifier at set-up step 20 and the
// commands test_notification and quick_reply. The live connection arms event
// dispatch when it is wired.

#include "app/wiring.hpp"
#include "live/actions.hpp"
#include "live/notification.hpp"
#include "live/notifier_linux.hpp"
#include "shell/state.hpp"

namespace zelvane::app {
namespace {

using shell::State;

const AddWiring kNotify([](shell::AppParts& parts) {
  State* st = parts.state;
  // The notifier asks the server for its capabilities itself.
  st->hooks.create_notifier = [st](bool) {
    live::install_notify_center(*st, live::LinuxNotifier::create(live::on_notification_action(*st)));
  };

  auto& d = *parts.dispatcher;
  registered(d.register_body("test_notification",
                             [](const shell::Call& c) { return null_or_error(live::test_notification(*c.state)); }),
             "test_notification");
  registered(d.register_body("quick_reply",
                             [](const shell::Call& c) {
                               return null_or_error(live::quick_reply(*c.state, c.args.str("key"), c.args.str("text")));
                             }),
             "quick_reply");
});

}  // namespace
}  // namespace zelvane::app
