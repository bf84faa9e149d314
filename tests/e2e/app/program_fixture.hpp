#pragma once
// The program assembled inside the test process the way run assembles it:
// the manifest, the real permission authority, the dispatcher with the
// program's wirings, the shell configured by program_shell_config, the
// runtime, and the set-up step — on a session bus of its own and with fresh
// XDG directories. GTK runs on the test's main thread; tests pump it.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "manifest/identity.hpp"
#include "shell/dispatcher.hpp"
#include "app/program.hpp"
#include "shell/run.hpp"
#include "runtime/runtime.hpp"
#include "webshell/shell.hpp"
#include "support/private_bus.hpp"
#include "support/sni_watcher.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::test {

// Iterates the main context until pred holds or the limit passes. The limit
// is for a busy two-core machine: there, the program's first page (a web
// process started, the start page, the hand-over to the Tarsel page) has
// taken near 20 s under two busy loops and other window tests beside it, and
// a command's answer as long.
inline constexpr std::chrono::seconds kPumpLimit{60};
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = kPumpLimit);

class InProcessProgram {
 public:
  struct Options {
    std::optional<std::string> server;  // written to settings.json
    bool tray_watcher = false;          // a StatusNotifierWatcher on the bus before set-up
  };

  // Sets HOME, the XDG directories and a private session bus for this
  // process, then builds the parts and runs set-up. Once per process.
  // With `linked`, settings.json knows an account of options.server (which
  // must be set) with that user id.
  struct Linked {
    std::string user_id;
    bool locked_keyring = false;  // the keyring's unlock prompt is never answered
  };
  explicit InProcessProgram(Options options, std::optional<Linked> linked = std::nullopt);
  ~InProcessProgram();

  core::Status setup_status;  // set-up's own answer
  shell::AppParts parts;
  shell::State& state() { return *parts.state; }
  webshell::Shell& shell() { return *shell_; }
  const std::string& bus_address() const { return bus_.address(); }
  const TempDir& home() const { return home_; }
  SniWatcher* watcher() { return watcher_.get(); }
  // A tray item property, read while this thread's loop serves the item.
  std::string tray_property(const char* property);

  // How many calls of each command reached the dispatcher (main thread).
  std::map<std::string, int> dispatched;

  // Runs script in the window's main frame; its value as JSON text.
  core::Result<std::string> eval(const std::string& label, const std::string& script);
  // Calls a command from the window's page through window.__SHELL__ and
  // waits for the answer: {"ok": value} or {"err": text}.
  nlohmann::json invoke(const std::string& label, const std::string& command, const std::string& args_js = "{}",
                        std::chrono::milliseconds limit = kPumpLimit);
  // Waits until the window's page has the page API.
  bool page_ready(const std::string& label);

 private:
  TempDir home_;
  PrivateBus bus_;
  std::unique_ptr<SniWatcher> watcher_;
  std::unique_ptr<manifest::AppContext> manifest_;
  std::unique_ptr<manifest::PermissionAuthority> permissions_;
  shell::CommandDispatcher dispatcher_;
  shell::Registry registry_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<webshell::Shell> shell_;
};

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    g_usleep(2000);
  }
  return pred();
}

}  // namespace zelvane::test
