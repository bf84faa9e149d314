#pragma once
// The real binary as a user runs it, for tests of whole user paths: a fresh
// home with XDG directories, an X display with a window manager and a
// session bus of its own (so focus, typed keys and bus names never meet the
// tests running beside), a stand-in system browser and file manager that
// record what they are handed, and the fake Tarsel as the configured server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "support/dbusmenu_client.hpp"
#include "support/default_handler.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_windows.hpp"

namespace zelvane::test {

class NotifyDaemon;

inline constexpr const char* kUserToken = "e2e-paths-token-0123456789";
inline constexpr const char* kProductName = "Zelvane Tarsel";

struct ProgramSetup {
  // A linked account of the fake Tarsel (user "u-1", Ada of Acme) whose
  // token the program finds at start, so its session runs at once.
  bool signed_in = false;
  // Accounts after the configured server's own one, in this order.
  std::vector<std::string> other_servers{};
  // The bus to join (a notification daemon's); empty: a private one.
  std::string bus_address{};
  std::vector<std::string> args{};
  // Files placed in the configuration folder before the start (name, content).
  std::vector<std::pair<std::string, std::string>> config_files{};
  // Runs on the home folder once the files above are in place, before the
  // start (links, FIFOs, XDG user directories).
  std::function<void(const std::filesystem::path& home)> prepare{};
  // The program to run; empty: this build's (benches set another build's).
  std::filesystem::path binary{};
};

class RealProgram {
 public:
  RealProgram(fake::FakeTarsel& tarsel, ProgramSetup setup = {});
  ~RealProgram();  // SIGTERM, then waits a bounded time

  // Quits the program as the desktop does at log-out (SIGTERM, a bounded
  // wait) and starts it again on the same home, display and bus.
  void restart();

  Child& app() { return *app_; }
  const std::string& display() const { return display_.name(); }
  const std::string& bus_address() const { return bus_address_; }
  std::string server() const { return server_; }
  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path config_dir() const;  // holds settings.json
  std::filesystem::path data_dir() const;
  std::filesystem::path autostart_entry() const;
  const DefaultHandler& opener() const { return *opener_; }

  // The tray menu, found once the program exports it.
  const DbusMenuClient& menu();

  // Waits for a visible window of the program with exactly this title. A
  // loaded machine has been seen to take over 30 s to show the first one.
  std::optional<XWindow> wait_window(const std::string& title,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for a visible window of the program whose title passes pred.
  std::optional<XWindow> wait_window_if(const std::function<bool(const std::string&)>& pred,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until no visible window of the program has this title.
  bool wait_window_gone(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> window_titles();

  // Waits until the session's first catch-up is done (the event cursor file
  // is written): events pushed from then on count as new.
  bool wait_session_live(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Output, the server's journal and the log, for failure messages.
  std::string diagnostics();

 private:
  fake::FakeTarsel& tarsel_;
  TempDir home_;
  PrivateDisplay display_;
  std::unique_ptr<PrivateBus> own_bus_;
  std::string bus_address_;
  std::string server_;
  std::unique_ptr<DefaultHandler> opener_;
  std::vector<std::string> args_;
  std::filesystem::path binary_;
  std::unique_ptr<Child> app_;
  std::optional<DbusMenuClient> menu_;

  void start();
  void stop();
};

// The route reached the Tarsel page: loaded from the server, or handed to
// the loaded page's __zelvaneNavigate (which the ready page of
// install_ready_web_app reports as GET /nav?route=...).
bool route_reached(fake::FakeTarsel& tarsel, const std::string& route,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// Serves, at /activity (where the start page sends the main window), a page
// that stands in for a loaded web application: it defines
// __zelvaneNavigate, announces itself with set_brand and reports both
// through requests (/nav?route=..., /brand?ok=1).
void install_ready_web_app(fake::FakeTarsel& tarsel);

// The English text of a translation key: what the tray menu and the windows
// show under LANGUAGE=en.
std::string label(const char* key);

inline constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// A page that puts 8 MiB arrays into IndexedDB (600 would be 4.8 GiB) until
// one fails, or the store is refused outright; then stops and reports it
// ('failed', and 'refused' first for a refusal; 'stored' every tenth, 'done'
// after all 600), as GET /report/<what>?n=<stores>.
extern const char* const kMemoryHog;

// A page of the fake Tarsel's that no cache keeps, with the body given.
fake::Response tarsel_page(const std::string& body);

// The bytes of the regular files below a folder, leaving out what is below
// skip (a folder inside it, or nothing).
std::uint64_t tree_bytes(const std::filesystem::path& dir, const std::filesystem::path& skip = {});

// Waits until the program has sent the daemon a notification with this
// summary.
bool notified(NotifyDaemon& daemon, const std::string& summary, std::chrono::milliseconds limit);

// A tmpfs of the given size at a folder, for paths that meet a full disk;
// unmounted when it goes. mounted() is false where the test cannot mount.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::uint64_t size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace zelvane::test
