/*
 * Prepares a home folder with settings, a token and extra files, launches the program in it as a
 * child process and observes it from outside. The constructor finishes the folder before start(),
 * and restart() reuses the stored binary, arguments, home, display and bus. The waiting functions
 * poll through eventually(): window checks list the windows of the child's pid, the session check
 * looks for a file, and route and notification checks reread what the fake server and the daemon
 * recorded. The remaining helpers supply pages, folder sizes and a small tmpfs.
 */
#include "real_program.hpp"

#include <sys/mount.h>

#include <csignal>

#include "core/files.hpp"
#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "net/token_store.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Image requests serve as the reporting channel: the page needs no reply, since the test reads the
// request from the server's journal. The brand call is made only where the shell object exists.
constexpr const char* kReadyWebApp = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Tarsel</title></head>
<body><script>
window.__zelvaneNavigate = function (route) {
  new Image().src = "/nav?route=" + encodeURIComponent(route);
};
if (window.__SHELL__) {
  __SHELL__.core.invoke("set_brand", { name: "Zelvane Tarsel", custom: false }).then(
    function () { new Image().src = "/brand?ok=1"; },
    function (e) { new Image().src = "/brand?ok=0&err=" + encodeURIComponent(String(e)); });
}
</script></body></html>)HTML";

}  // namespace

RealProgram::RealProgram(fake::FakeTarsel& tarsel, ProgramSetup setup) : tarsel_(tarsel), server_(tarsel.base_url()) {
  // Only a bus created here is owned; a bus passed in must outlive this object, because just its
  // address is kept.
  if (setup.bus_address.empty()) {
    own_bus_ = std::make_unique<PrivateBus>();
    bus_address_ = own_bus_->address();
  } else {
    bus_address_ = setup.bus_address;
  }
  const auto xdg_config = home_.path() / "config";
  const auto xdg_data = home_.path() / "data";
  opener_ = std::make_unique<DefaultHandler>(
      xdg_data, xdg_config,
      std::vector<std::string>{"x-scheme-handler/http", "x-scheme-handler/https", "inode/directory"});

  core::Settings s;
  s.server = server_;
  // The same user id and token go to the fake server, the settings and the token store; if one
  // differed, the program would start with an account the server does not know.
  if (setup.signed_in) {
    tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = "Acme"});
    tarsel.add_token(kUserToken, "u-1");
    s.accounts.push_back(core::Account{server_, "u-1", "Ada", "Acme"});
    // The user-only token file: what the program reads first at start.
    net::KeyringTokenStore store(config_dir(), nullptr);
    if (!store.set_token(server_, kUserToken)) throw std::runtime_error("token not stored");
  } else {
    s.accounts.push_back(core::Account{server_, std::nullopt, std::nullopt, std::nullopt});
  }
  for (const auto& other : setup.other_servers) s.accounts.push_back(core::Account{other, std::nullopt, std::nullopt, std::nullopt});
  fs::create_directories(config_dir());
  // The tray's icon files live in the run-time directory: one per program, so
  // programs of tests running beside never overwrite each other's.
  fs::create_directories(home_.path() / "run");
  // The XDG base directory rules require the run-time directory to be accessible to its owner
  // alone.
  fs::permissions(home_.path() / "run", fs::perms::owner_all);
  if (!core::write_atomic(config_dir() / "settings.json", core::write_settings(s), false))
    throw std::runtime_error("settings not written");
  // Written after the generated settings, so an entry named settings.json takes their place.
  for (const auto& [name, content] : setup.config_files) {
    if (!core::write_atomic(config_dir() / name, content, false)) throw std::runtime_error(name + " not written");
  }
  // A temporary folder of the test's own, so nothing the program or its web
  // processes leave there goes unseen.
  fs::create_directories(home_.path() / "tmp");
  if (setup.prepare) setup.prepare(home_.path());

  // Kept as members because restart() launches again long after the setup is gone.
  args_ = setup.args;
  binary_ = setup.binary.empty() ? std::filesystem::path(ZT_APP_BINARY) : setup.binary;
  start();
}

// The new Child is built before the assignment destroys the old one, so a running program must be
// stopped first, or two would briefly share one home and bus.
void RealProgram::start() {
  const auto xdg_config = home_.path() / "config";
  const auto xdg_data = home_.path() / "data";
  app_ = std::make_unique<Child>(binary_.string(), args_,
                                 std::map<std::string, std::optional<std::string>>{
                                     {"HOME", home_.path().string()},
                                     {"XDG_CONFIG_HOME", xdg_config.string()},
                                     {"XDG_DATA_HOME", xdg_data.string()},
                                     {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                     {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
                                     {"TMPDIR", (home_.path() / "tmp").string()},
                                     {"DISPLAY", display_.name()},
                                     {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                     {"LANGUAGE", "en"},
                                     {"LC_ALL", std::nullopt},
                                     {"NO_AT_BRIDGE", "1"}});
}

// Takes up to about 20 s: 10 s for a clean exit after SIGTERM, then 10 s more after SIGKILL. app_
// stays set afterwards, holding the ended child until start() replaces it.
void RealProgram::stop() {
  if (!app_) return;
  app_->signal(SIGTERM);
  if (!app_->wait(10s)) {
    app_->signal(SIGKILL);
    (void)app_->wait(10s);
  }
}

void RealProgram::restart() {
  stop();
  // The tray menu's bus name went with the program.
  menu_.reset();
  start();
}

// Stopping in the body matters: the members are destroyed only afterwards, so the display, bus and
// home folder still exist while the program shuts down.
RealProgram::~RealProgram() { stop(); }

fs::path RealProgram::config_dir() const { return home_.path() / "config" / "com.zelvane.tarsel"; }
fs::path RealProgram::data_dir() const { return home_.path() / "data" / "com.zelvane.tarsel"; }
fs::path RealProgram::autostart_entry() const {
  return home_.path() / "config" / "autostart" / "com.zelvane.tarsel.desktop";
}

// Looks the menu up by the child's pid on first use and caches it. restart() destroys the cached
// client, so a reference obtained earlier must not be used after it.
const DbusMenuClient& RealProgram::menu() {
  if (!menu_) {
    auto found = DbusMenuClient::find(bus_address_, app_->pid(), 30s);
    if (found) menu_.emplace(std::move(*found));
    if (!menu_) throw std::runtime_error("no tray menu on the bus\n" + diagnostics());
  }
  return *menu_;
}

std::optional<XWindow> RealProgram::wait_window(const std::string& title, std::chrono::milliseconds limit) {
  return wait_window_if([&](const std::string& t) { return t == title; }, limit);
}

std::optional<XWindow> RealProgram::wait_window_if(const std::function<bool(const std::string&)>& pred,
                                                   std::chrono::milliseconds limit) {
  std::optional<XWindow> found;
  eventually([&] {
    // The loop does not stop at a match, so with several matching windows the last one listed is
    // returned.
    for (const auto& w : visible_windows(display(), app_->pid()))
      if (pred(w.name)) found = w;
    return found.has_value();
  }, limit);
  return found;
}

// Also true at once if the window was never shown; wait for it to appear first when its closing is
// the point.
bool RealProgram::wait_window_gone(const std::string& title, std::chrono::milliseconds limit) {
  return eventually([&] { return !visible_window(display(), app_->pid(), title).has_value(); }, limit);
}

std::vector<std::string> RealProgram::window_titles() {
  std::vector<std::string> out;
  for (const auto& w : visible_windows(display(), app_->pid())) out.push_back(w.name);
  return out;
}

bool RealProgram::wait_session_live(std::chrono::milliseconds limit) {
  return eventually([&] {
    // The error code keeps a data folder that does not exist yet from throwing; that poll finds
    // nothing and the next one tries again.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir(), ec))
      if (e.path().filename().string().starts_with("cursor-")) return true;
    return false;
  }, limit);
}

std::string RealProgram::diagnostics() {
  std::string all = "--- program output\n" + app_->output() + "\n--- requests";
  for (const auto& r : tarsel_.server().journal()) all += "\n" + r.method + " " + r.target;
  all += "\n--- opened by the desktop";
  for (const auto& u : opener_->opened()) all += "\n" + u;
  all += "\n--- windows";
  for (const auto& t : window_titles()) all += "\n" + t;
  all += "\n--- log\n" + core::read_file(data_dir() / "logs" / "desktop.log").value_or("");
  return all;
}

// Searches the whole journal, so an earlier visit to the same route counts too. A direct load must
// match the full target, query included: "/a?x=1" does not match "/a".
bool route_reached(fake::FakeTarsel& tarsel, const std::string& route, std::chrono::milliseconds limit) {
  return eventually([&] {
    for (const auto& r : tarsel.server().journal()) {
      if (r.method != "GET") continue;
      if (r.target == route) return true;
      if (r.path == "/nav" && r.query_param("route") == route) return true;
    }
    return false;
  }, limit);
}

void install_ready_web_app(fake::FakeTarsel& tarsel) {
  tarsel.server().route("GET", "/activity", [](const fake::Request&) { return fake::Response::html(kReadyWebApp); });
  for (const char* path : {"/nav", "/brand"})
    tarsel.server().route("GET", path, [](const fake::Request&) { return fake::Response::empty(204); });
}

std::string label(const char* key) { return std::string(core::translate(core::Lang::En, key)); }

// n rises before each store, so a failure on the third array reports n=3. The placeholder r
// absorbs the handler assignments when open() throws, and over keeps an error followed by an abort
// from reporting twice.
const char* const kMemoryHog = R"HTML(<script>
var n = 0, db = null, over = false;
function report(what) { new Image().src = '/report/' + what + '?n=' + n; }
function fail() { if (!over) { over = true; report('failed'); } }
var r = { set onupgradeneeded(f) {}, set onsuccess(f) {}, set onerror(f) {} };
try { r = indexedDB.open('mem', 1); } catch (e) { report('refused'); fail(); }
r.onupgradeneeded = function () { r.result.createObjectStore('s'); };
r.onsuccess = function () { db = r.result; db.onclose = fail; put(); };
r.onerror = fail;
function put() {
  if (over) return;
  if (n >= 600) { report('done'); return; }
  ++n;
  var tx;
  try {
    tx = db.transaction('s', 'readwrite');
    tx.objectStore('s').put(new Uint8Array(8 << 20).fill(n & 255), n);
  } catch (e) { fail(); return; }
  tx.oncomplete = function () { if (n % 10 == 0) report('stored'); put(); };
  tx.onabort = tx.onerror = fail;
}
</script>)HTML";

fake::Response tarsel_page(const std::string& body) {
  return fake::with_no_store(fake::Response::html(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarsel</title></head><body>" + body +
      "</body></html>"));
}

std::uint64_t tree_bytes(const fs::path& dir, const fs::path& skip) {
  std::uint64_t total = 0;
  std::error_code ec;
  // Error codes replace exceptions because the program may change the tree during the walk. A
  // missing folder gives 0, and a failed step ends the walk with the total so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Paths are compared as written, so skip must be spelled with dir as its prefix.
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code fec;
    if (it->is_regular_file(fec)) total += it->file_size(fec);
  }
  return total;
}

bool notified(NotifyDaemon& daemon, const std::string& summary, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        for (const auto& n : daemon.sent())
          if (n.summary == summary) return true;
        return false;
      },
      limit);
}

SmallDisk::SmallDisk(const std::filesystem::path& at, std::uint64_t size) : at_(at) {
  std::filesystem::create_directories(at);
  // Whole MiB, rounded down: 80 * MiB gives "size=80m". Pass at least 1 MiB, since tmpfs takes a
  // size of 0 as no limit.
  const std::string options = "size=" + std::to_string(size >> 20) + "m,mode=0700";
  mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // A lazy unmount succeeds even while files there are still open. The folder itself stays.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace zelvane::test
