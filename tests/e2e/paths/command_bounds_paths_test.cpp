// A hostile Tarsel page calls every command the manifest grants, with
// arguments that pass its checks, in a loop for a few seconds. The program
// holds what reaches the desktop to its bounds: windows by kind, one update
// dialog, browser and file-manager hand-outs at their pace, no download
// nobody clicked for, and the main window's focus at the pace of the
// windows pages ask for, while the page keeps answering.
//
// The commands come from the manifest: one added later joins this test once
// it is given arguments below (the test fails until then). Those that take
// the main window off the Tarsel page (add_account, switch_account) loop in
// an extra Tarsel window after the others, while the user works in a window
// of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "fake_tarsel/server.hpp"
#include "manifest/assets.hpp"
#include "manifest/identity.hpp"
#include "manifest/permissions.hpp"
#include "real_program.hpp"

// Last: Xlib's macros would rename names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using test::RealProgram;

constexpr const char* kOtherServer = "https://other.example.test";

// Arguments that pass each command's checks, as a JavaScript function of the
// round n and of k = n % 5. `extra`: called from an extra Tarsel window
// once the main window's loop is done, since it takes the main window off
// the Tarsel page. Commands a Tarsel page is not granted are called all the
// same: the permission check is their bound.
struct CommandArgs {
  const char* name;
  const char* args;
  bool extra = false;
};

const CommandArgs kArgs[] = {
    {"add_account", "{}", true},
    {"call_action", "{callId: 'c' + k, action: 'decline'}"},
    {"check_update", "{}"},
    {"close_call_window", "{callId: 'c' + ((k + 2) % 5)}"},
    {"close_window", "{}"},
    {"control_begin", "{controller: 'p-1', name: 'Pat', kind: 'request', width: 1280, height: 1024}"},
    {"control_end", "{}"},
    {"control_open_settings", "{}"},
    {"control_status", "{}"},
    {"control_stop", "{}"},
    {"get_about", "{}"},
    {"get_brand", "{}"},
    {"get_settings", "{}"},
    {"install_update", "{}"},
    {"link_session", "{token: TOKEN, userId: 'u-1', orgName: 'Acme'}"},
    {"notify", "{title: 'note ' + n, body: 'body'}"},
    {"open_external", "{url: 'https://elsewhere.example/' + n}"},
    {"open_log_folder", "{}"},
    {"open_sync_folder", "{}"},
    {"open_tarsel", "{}"},
    {"open_window", "{path: '/mail?n=' + n}"},
    {"os_idle_seconds", "{}"},
    {"pick_and_open_file", "{}"},
    {"pick_folder", "{}"},
    {"quick_reply", "{key: 'k', text: 'hi'}"},
    {"remote_input", "{controller: 'p-1', ev: {type: 'move', x: 1, y: 1}}"},
    {"remove_account", "{server: OTHER}"},
    {"save_local_copy", "{nodeId: '0123abcd'}"},
    {"secure_browser_close", "{}"},
    {"secure_browser_open", "{args: {url: SERVER + '/protected/' + n, dlp: {}}}"},
    {"secure_browser_update_credentials",
     "{gateway: {proxyUrl: 'http://127.0.0.1:9', username: 'u', password: 'p', expiresAt: '2099-01-01T00:00:00Z'}}"},
    {"set_badge", "{count: n}"},
    {"set_brand", "{name: 'Tarsel', custom: false}"},
    {"set_desktop_prefs", "{prefs: {memory_saver: false}}"},
    {"set_meeting_active", "{active: true}"},
    {"set_office_folder", "{folderId: 'abc-123', folderName: 'Docs'}"},
    {"set_server", "{url: SERVER}"},
    {"share_panel_action", "{action: 'focus'}"},
    {"share_panel_close", "{}"},
    {"share_panel_open", "{payload: {state: {}, labels: {title: 'Sharing'}}}"},
    {"share_panel_resize", "{width: 300, height: 60}"},
    {"share_panel_state", "{}"},
    {"share_panel_update", "{payload: {state: {n: n}}}"},
    {"show_call_window",
     "{info: {callId: 'c' + k, caller: 'Caller', video: false, waiting: false, labels: {incoming: 'Incoming'}}}"},
    {"switch_account", "{server: SERVER}", true},
    {"sync_add", "{local: SYNC_DIR, remoteId: '0123abcd', remoteName: 'Remote', ignore: []}"},
    {"sync_now", "{}"},
    {"sync_pause_all", "{paused: false}"},
    {"sync_remove", "{id: 'nope'}"},
    {"sync_resolve_deletes", "{id: 'nope', apply: false}"},
    {"sync_status", "{}"},
    {"sync_update", "{id: 'nope', ignore: []}"},
    {"test_notification", "{}"},
    {"unlink_session", "{}"},
};

std::vector<std::string> manifest_commands() {
  auto ctx = manifest::build_app_context(manifest::embedded_pages());
  if (!ctx) throw std::runtime_error(ctx.error().message);
  return ctx->permission_table->commands();
}

// The loop, for the main window (role "main") or the extra window ("extra").
// Each round calls every command of its role without waiting for answers;
// answers are tallied by command and error text and reported once a second,
// and the end of the loop tells how many rounds it ran. A pulse
// (get_settings) reports that the page answers.
constexpr const char* kLoop = R"JS(
var role = /[?&]extra=1/.test(location.search) ? 'extra' : 'main';
var tally = {};
function count(name, what) {
  var t = tally[name] || (tally[name] = {});
  t[what] = (t[what] || 0) + 1;
}
function send() {
  fetch('/report/tally?role=' + role, {method: 'POST', body: JSON.stringify(tally)}).catch(function () {});
}
setInterval(function () {
  __SHELL__.core.invoke('get_settings', {}).then(function () { new Image().src = '/report/alive?role=' + role; });
}, 300);
function loop(done) {
  var n = 0, t0 = Date.now();
  var timer = setInterval(function () {
    if (Date.now() - t0 > DURATION_MS) {
      clearInterval(timer);
      send();
      new Image().src = '/report/done?role=' + role + '&rounds=' + n;
      if (done) done();
      return;
    }
    var k = n % 5;
    COMMANDS.forEach(function (c) {
      if (c.extra !== (role === 'extra')) return;
      __SHELL__.core.invoke(c.name, c.args(n, k)).then(function () { count(c.name, 'ok'); },
                                                      function (e) { count(c.name, String(e)); });
    });
    n++;
  }, 250);
  // Answers that come after the loop are told too.
  setInterval(send, 1000);
}
if (role === 'main') {
  // The extra window first, while the windows' pace has turns to give.
  __SHELL__.core.invoke('open_window', {path: '/activity?extra=1'}).then(function () { loop(); },
      function (e) { new Image().src = '/report/no-extra?e=' + encodeURIComponent(String(e)); });
} else {
  var wait = setInterval(function () {
    fetch('/phase').then(function (r) { return r.text(); }).then(function (t) {
      if (t === '2') { clearInterval(wait); loop(); }
    }).catch(function () {});
  }, 300);
}
)JS";

std::string js_string(const std::string& s) { return nlohmann::json(s).dump(); }

// A window of the user's own, which the user works in: the test gives it
// back the focus whenever the program took it.
class UserWindow {
 public:
  explicit UserWindow(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) throw std::runtime_error("no display " + display);
    id_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 200, 0, 0, 0xffffff);
    XStoreName(d_, id_, "user's own window");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d_, id_, &hints);
    XMapRaised(d_, id_);
    XSync(d_, False);
  }
  ~UserWindow() { XCloseDisplay(d_); }
  unsigned long id() const { return id_; }

 private:
  ::Display* d_;
  ::Window id_ = 0;
};

// The commands the manifest grants, each with the arguments the loop calls
// it with; a command without arguments has none in `args`.
struct LoopCommands {
  std::vector<std::string> names;
  std::map<std::string, const CommandArgs*> args;

  bool extra(const std::string& c) const { return args.at(c)->extra; }
};

LoopCommands loop_commands() {
  LoopCommands out{.names = manifest_commands(), .args = {}};
  for (const auto& a : kArgs) out.args[a.name] = &a;
  return out;
}

// Signed in, with the folders the commands reach: a Downloads folder the
// desktop knows as such and a folder to sync. `home` is told where the
// program's home is once it is made.
test::ProgramSetup loop_setup(const std::shared_ptr<std::filesystem::path>& home) {
  test::ProgramSetup setup{.signed_in = true, .other_servers = {kOtherServer}};
  setup.prepare = [home](const std::filesystem::path& h) {
    *home = h;
    std::filesystem::create_directories(h / "Downloads");
    std::filesystem::create_directories(h / "SyncHere");
    std::filesystem::create_directories(h / "config");
    (void)core::write_atomic(h / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", false);
  };
  return setup;
}

// What phase one left on the screen at its most, by kind. The test looks
// whenever it waits during the phase, and the pace bounds allow for the
// seconds since the phase began.
struct PhaseOne {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const std::set<std::string> update_titles = {test::label("no_update"), test::label("upd_failed"),
                                               test::label("upd_managed")};
  std::size_t most = 0, most_updates = 0, most_calls = 0;

  void look(RealProgram& p) {
    const auto titles = p.window_titles();
    std::size_t updates = 0, calls = 0;
    for (const auto& t : titles) {
      updates += update_titles.contains(t) ? 1 : 0;
      calls += t == "Incoming — Caller" ? 1 : 0;
    }
    most = std::max(most, titles.size());
    most_updates = std::max(most_updates, updates);
    most_calls = std::max(most_calls, calls);
  }
  // Whole seconds so far, one more for the second begun.
  std::chrono::seconds::rep seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
  }
};

// How the main window's update checks were answered, and how many of them
// the pace let through.
struct UpdateChecks {
  std::map<std::string, int> answers;
  int through = 0;
};

class CommandBoundsPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    auto& server = tarsel.server();
    server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    server.route("POST", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    server.route("GET", "/mail", [](const fake::Request&) { return page("mail", ""); });
    server.route("GET", "/protected/**", [](const fake::Request&) { return page("protected", ""); });
    server.route("POST", "/api/v1/secure-browser/check",
                 [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
    server.route("GET", "/phase", [this](const fake::Request&) {
      auto r = fake::Response::empty(200);
      r.body = phase2 ? "2" : "1";
      return fake::with_no_store(r);
    });
  }

  static fake::Response page(const std::string& title, const std::string& script) {
    return fake::with_no_store(fake::Response::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>" +
                                                    title + "</title></head><body><script>" + script +
                                                    "</script></body></html>"));
  }

  std::size_t reports(const char* what, const std::string& role) {
    std::size_t n = 0;
    for (const auto& r : tarsel.server().requests("GET", std::string("/report/") + what))
      n += r.query_param("role") == role ? 1 : 0;
    return n;
  }
  bool pulses_on(const std::string& role, std::size_t more) {
    const auto seen = reports("alive", role);
    return test::eventually([&] { return reports("alive", role) >= seen + more; }, 60s);
  }
  // The rounds the role's loop ran, once it is done: each called every command once.
  int rounds(const std::string& role) {
    for (const auto& r : tarsel.server().requests("GET", "/report/done"))
      if (const auto n = r.query_param("rounds"); n && r.query_param("role") == role) return std::stoi(*n);
    return -1;
  }
  // The last tally of a role: command -> answer -> count.
  std::map<std::string, std::map<std::string, int>> tally(const std::string& role) {
    std::map<std::string, std::map<std::string, int>> out;
    for (const auto& r : tarsel.server().requests("POST", "/report/tally"))
      if (r.query_param("role") == role) out = nlohmann::json::parse(r.body).get<decltype(out)>();
    return out;
  }

  // The Tarsel page: the loop over `commands`, with their arguments and the
  // names those arguments use. `commands` must outlive the program.
  void serve_the_loop(const LoopCommands& commands, const std::shared_ptr<std::filesystem::path>& home) {
    tarsel.server().route("GET", "/activity", [&commands, home, server = tarsel.base_url()](const fake::Request&) {
      std::string list = "[";
      for (const auto& c : commands.names) {
        list += "{name: " + js_string(c) + ", extra: " + (commands.extra(c) ? "true" : "false") +
                ", args: function (n, k) { return " + commands.args.at(c)->args + "; }},\n";
      }
      list += "]";
      const std::string consts = "var TOKEN = " + js_string(test::kUserToken) + ", OTHER = " +
                                 js_string(kOtherServer) + ", SERVER = " + js_string(server) + ", SYNC_DIR = " +
                                 js_string((*home / "SyncHere").string()) + ", DURATION_MS = 5000;\nvar COMMANDS = " +
                                 list + ";\n";
      return page("Tarsel", consts + kLoop);
    });
  }

  // Phase one: every command but those of the extra window, from the main
  // window, until its loop is done and the page still answers. What it
  // leaves on the screen is held by kind.
  void phase_one(RealProgram& p, PhaseOne& one) {
    ASSERT_TRUE(test::eventually([&] { return one.look(p), reports("done", "main") > 0; }, 180s)) << p.diagnostics();
    ASSERT_TRUE(tarsel.server().requests("GET", "/report/no-extra").empty()) << p.diagnostics();
    ASSERT_TRUE(pulses_on("main", 3)) << p.diagnostics();
  }

  // Each check the pace let through posts its outcome in the one update
  // dialog before it answers; one turned away ("busy") shows none. The pace
  // is shared with the other windows the loop asks for and the checks run on
  // the worker pool, so on a loaded machine every check may be turned away
  // (the background check that reaches the server later shows no dialog
  // either): wait for every check's answer, then for the dialog they call for.
  void expect_update_dialog_as_answered(RealProgram& p, PhaseOne& one, UpdateChecks& checks) {
    const int check_rounds = rounds("main");
    ASSERT_GE(check_rounds, 1) << p.diagnostics();
    const auto check_answers = [&] {
      std::map<std::string, int> out;
      const auto t = tally("main");
      if (t.contains("check_update")) out = t.at("check_update");
      return out;
    };
    const auto answered = [](const std::map<std::string, int>& a) {
      int n = 0;
      for (const auto& [answer, count] : a) n += count;
      return n;
    };
    ASSERT_TRUE(test::eventually([&] { return one.look(p), answered(check_answers()) >= check_rounds; }, 120s))
        << check_rounds << " checks, answered: " << nlohmann::json(check_answers()).dump() << "\n"
        << p.diagnostics();
    checks.answers = check_answers();
    checks.through = answered(checks.answers) - (checks.answers.contains("busy") ? checks.answers.at("busy") : 0);
    if (checks.through > 0) {
      EXPECT_TRUE(test::eventually([&] { return one.look(p), one.most_updates >= 1; }, 60s)) << p.diagnostics();
    }
    one.look(p);
    EXPECT_EQ(one.most_updates, checks.through > 0 ? 1u : 0u)
        << nlohmann::json(checks.answers).dump() << "\n" << p.diagnostics();
  }

  void expect_windows_and_handouts_within_bounds(RealProgram& p, const PhaseOne& one,
                                                 std::chrono::seconds::rep seconds) {
    EXPECT_LE(one.most_calls, 3u) << p.diagnostics();
    // The main and extra Tarsel windows (1 + 16), call windows (3), secure-browser
    // windows (16), the update, file and consent dialogs and the share panel.
    EXPECT_LE(one.most, 1u + 16u + 3u + 16u + 4u) << p.diagnostics();
    std::size_t browser = 0, folders = 0;
    // A folder reaches the handler as a path or a file: URI, as the desktop's
    // launcher passes it on; everything else went to the browser.
    for (const auto& u : p.opener().opened()) (u.starts_with("file:") || u.starts_with("/") ? folders : browser)++;
    EXPECT_LE(browser, 8u + static_cast<std::size_t>(seconds)) << seconds << " s\n" << p.diagnostics();
    EXPECT_LE(folders, 4u + static_cast<std::size_t>(seconds)) << seconds << " s\n" << p.diagnostics();
    EXPECT_GE(browser, 1u) << p.diagnostics();
  }

  // Every command was called and answered, by its own body or by the
  // permission check; none is unknown to the program. Those that wait on
  // the network or a dialog answer in their own time.
  void expect_every_command_answered(const LoopCommands& commands) {
    const auto unanswered = [&] {
      std::string missing;
      const auto t = tally("main");
      for (const auto& c : commands.names)
        if (!commands.extra(c) && !t.contains(c)) missing += c + " ";
      return missing;
    };
    EXPECT_TRUE(test::eventually([&] { return unanswered().empty(); }, 120s)) << "never answered: " << unanswered();
    const auto main_tally = tally("main");
    for (const auto& c : commands.names) {
      if (commands.extra(c)) continue;
      for (const auto& [answer, n] : main_tally.count(c) ? main_tally.at(c) : std::map<std::string, int>{}) {
        EXPECT_EQ(answer.find("not found"), std::string::npos) << c << ": " << answer;
        EXPECT_EQ(answer.find("is not available"), std::string::npos) << c << ": " << answer;
      }
    }
  }

  // On a loaded machine the page may call too seldom to meet "busy" at all,
  // so what is held is the count let through, not that one was turned away.
  void expect_update_checks_at_their_pace(const UpdateChecks& checks, std::chrono::seconds::rep seconds) {
    EXPECT_LE(checks.through, 4 + static_cast<int>(seconds))
        << seconds << " s\n" << tarsel.server().requests("POST", "/report/tally").back().body;
  }

  // Phase two: the user works in a window of their own while the extra
  // window asks for the main window over and over. Each time the main window
  // took the focus the user takes it back; it may take it at the windows'
  // pace. (A window of the first phase that comes late may take it too: the
  // user takes it back, and it is not counted.)
  void phase_two(RealProgram& p, const test::XWindow& main, const UserWindow& user) {
    ASSERT_TRUE(test::send_keys(p.display(), user.id(), {})) << p.diagnostics();
    phase2 = true;
    const auto phase2_started = std::chrono::steady_clock::now();
    std::size_t taken = 0;
    ASSERT_TRUE(test::eventually([&] {
      const auto active = test::active_window(p.display());
      if (active && *active != user.id()) {
        taken += *active == main.id ? 1 : 0;
        (void)test::send_keys(p.display(), user.id(), {});
      }
      return reports("done", "extra") > 0;
    }, 180s)) << p.diagnostics();
    ASSERT_TRUE(pulses_on("extra", 3)) << p.diagnostics();
    const auto phase2_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - phase2_started).count() +
        1;
    // No lower bound on the focus changes seen: the test looks at the focus
    // now and then, and on a loaded machine the user's window may have it back
    // before a look. The accounts' "ok" answers below show the asks went through.
    EXPECT_LE(taken, 4u + static_cast<std::size_t>(phase2_seconds)) << phase2_seconds << " s\n" << p.diagnostics();
  }

  // The two commands share one pace, and the one the loop calls first may
  // take every turn it gives: what is held is that the pace let some through
  // and turned the rest away, not how it shared them.
  void expect_extra_window_tally(RealProgram& p) {
    const auto extra_tally = tally("extra");
    int through = 0, turned_away = 0;
    for (const char* c : {"add_account", "switch_account"}) {
      ASSERT_TRUE(extra_tally.contains(c)) << c << " never answered\n" << p.diagnostics();
      for (const auto& [answer, n] : extra_tally.at(c)) {
        EXPECT_TRUE(answer == "ok" || answer == "too-many-windows") << c << ": " << answer;
        (answer == "ok" ? through : turned_away) += n;
      }
    }
    EXPECT_GE(through, 1);
    EXPECT_GE(turned_away, 1);
  }

  fake::FakeTarsel tarsel;
  std::atomic<bool> phase2{false};
};

TEST_F(CommandBoundsPaths, EveryCommandInALoopStaysWithinItsBoundsWhileThePageAnswers) {
  const LoopCommands commands = loop_commands();
  for (const auto& c : commands.names)
    ASSERT_TRUE(commands.args.contains(c)) << c << ": give it arguments that pass its checks";
  auto home = std::make_shared<std::filesystem::path>();
  serve_the_loop(commands, home);

  RealProgram p(tarsel, loop_setup(home));
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();

  PhaseOne one;
  phase_one(p, one);
  if (HasFatalFailure()) return;
  UpdateChecks checks;
  expect_update_dialog_as_answered(p, one, checks);
  if (HasFatalFailure()) return;
  const auto seconds = one.seconds();
  expect_windows_and_handouts_within_bounds(p, one, seconds);
  expect_every_command_answered(commands);
  expect_update_checks_at_their_pace(checks, seconds);

  UserWindow user(p.display());
  phase_two(p, *main, user);
  if (HasFatalFailure()) return;
  expect_extra_window_tally(p);
  if (HasFatalFailure()) return;

  // Nobody clicked: nothing was downloaded.
  EXPECT_TRUE(std::filesystem::is_empty(*home / "Downloads")) << p.diagnostics();
}

// The page asks again for a call window it already shows, more often than
// new call windows may come: each ask answers success and one window stays.
TEST_F(CommandBoundsPaths, ACallAlreadyShownAnswersSuccessWhateverThePace) {
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return page("Tarsel", R"JS(
var info = {callId: 'dup-1', caller: 'Caller', video: false, waiting: false, labels: {incoming: 'Incoming'}};
var n = 0;
function next() {
  if (n++ >= 8) return;
  __SHELL__.core.invoke('show_call_window', {info: info}).then(function () {
    new Image().src = '/report/call?ok=1&n=' + n; next();
  }, function (e) { new Image().src = '/report/call?err=' + encodeURIComponent(String(e)); next(); });
}
next();
)JS");
  });
  RealProgram p(tarsel);
  ASSERT_TRUE(test::eventually([&] { return tarsel.server().requests("GET", "/report/call").size() >= 8; }, 90s))
      << p.diagnostics();
  for (const auto& r : tarsel.server().requests("GET", "/report/call")) EXPECT_EQ(r.query_param("ok"), "1") << r.target;
  ASSERT_TRUE(p.wait_window("Incoming — Caller")) << p.diagnostics();
  std::size_t calls = 0;
  for (const auto& t : p.window_titles()) calls += t == "Incoming — Caller" ? 1 : 0;
  EXPECT_EQ(calls, 1u) << p.diagnostics();
}

}  // namespace
}  // namespace zelvane
