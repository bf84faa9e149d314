// Quitting the real program while the server misbehaves, and a flood of
// incoming calls: what the program does is measured from outside (how long
// it takes to end, what the server saw, windows on screen, its web
// processes).

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/i18n.hpp"
#include "real_program.hpp"

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program forces its own end 5 s after the signal; the rest is for a
// loaded machine tearing down a process with several threads and mappings.
// A quit that hangs never ends, so the margin hides nothing.
constexpr auto kExitLimit = 15s;

std::filesystem::path cursor_file(RealProgram& p) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.data_dir(), ec))
    if (e.path().filename().string().starts_with("cursor-")) return e.path();
  return {};
}

// Web processes started by the program (its children and theirs), each
// with its state and start time so a failure shows which one was extra.
struct WebProcess {
  pid_t pid = 0;
  char state = '?';
  unsigned long long started = 0;  // clock ticks after boot
};

std::vector<WebProcess> web_processes(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, WebProcess> web;
  std::error_code ec;
  // A listing that failed would read as no process at all.
  fs::directory_iterator procs("/proc", ec);
  if (ec) ADD_FAILURE() << "/proc could not be listed: " << ec.message();
  for (const auto& e : procs) {
    const std::string pid_text = e.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, the last ')' ends it.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(pid_text);
    std::istringstream rest(line.substr(close + 2));
    WebProcess w{.pid = pid};
    pid_t ppid = 0;
    rest >> w.state >> ppid;
    parent[pid] = ppid;
    // Fields 5-21 lie between the parent and the start time.
    std::string skip;
    for (int i = 0; i < 17 && rest >> skip; ++i) {
    }
    rest >> w.started;
    if (line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) web.emplace(pid, w);
  }
  std::vector<WebProcess> out;
  for (const auto& [pid, w] : web) {
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == root) {
        out.push_back(w);
        break;
      }
    }
  }
  return out;
}

std::string describe(const std::vector<WebProcess>& list) {
  std::string out;
  for (const auto& w : list) {
    out += std::to_string(w.pid) + " " + w.state + " started at tick " + std::to_string(w.started) + "\n";
  }
  return out;
}

// Each thread's state and where it sleeps: what a quit that did not end in
// time was waiting on.
std::string threads_of(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(t.path() / "stat");
    std::ifstream wchan(t.path() / "wchan");
    std::string line, where;
    std::getline(stat, line);
    std::getline(wchan, where);
    out += line.substr(0, std::min<std::size_t>(line.size(), 60)) + " wchan=" + where + "\n";
  }
  return out;
}

class QuitPaths : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env"; }

  // The update check runs on the blocking pool and waits on its request: a
  // server trickling the answer keeps that thread busy for as long as it likes.
  void stick_update_check(RealProgram& p) {
    tarsel.server().fault("GET", "/api/v1/desktop/update/**", fake::Fault::trickled(200ms, 1u << 20));
    ASSERT_TRUE(p.menu().click(label("check_update")));
    ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/api/v1/desktop/update/**", 30s)) << p.diagnostics();
  }

  fake::FakeTarsel tarsel;
};

TEST_F(QuitPaths, SigtermWithAStuckRequestEndsSoonAfterClosingTheLiveConnectionAndSavingItsCursor) {
  RealProgram p(tarsel, ProgramSetup{.signed_in = true, .args = {"--hidden"}});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  auto peer = tarsel.server().wait_for_ws(1, 30s);
  ASSERT_TRUE(peer) << p.diagnostics();
  stick_update_check(p);
  const auto cursor = cursor_file(p);
  ASSERT_FALSE(cursor.empty());
  fs::remove(cursor);

  p.app().signal(SIGTERM);
  EXPECT_EQ(p.app().wait(kExitLimit), 0) << threads_of(p.app().pid()) << p.diagnostics();
  EXPECT_TRUE(peer->client_closed()) << p.diagnostics();
  EXPECT_TRUE(fs::exists(cursor)) << p.diagnostics();
}

TEST_F(QuitPaths, TrayQuitEndsSoonWhenTheServerIsSilentDuringTheClose) {
  // The upgrade is accepted, then the server neither sends nor reads: the
  // closing frame is never answered.
  tarsel.server().fault("GET", "/ws", fake::Fault::ended_after_upgrade(fake::Fault::AfterUpgrade::Silent));
  RealProgram p(tarsel, ProgramSetup{.signed_in = true, .args = {"--hidden"}});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  ASSERT_TRUE(tarsel.server().wait_for_ws(1, 30s)) << p.diagnostics();
  stick_update_check(p);

  ASSERT_TRUE(p.menu().click(label("quit")));
  EXPECT_EQ(p.app().wait(kExitLimit), 0) << threads_of(p.app().pid()) << p.diagnostics();
}

TEST_F(QuitPaths, ACallRingFloodOpensFewWindowsAndWebProcessesAndTheProgramStaysResponsive) {
  RealProgram p(tarsel, ProgramSetup{.signed_in = true, .args = {"--hidden"}});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  ASSERT_TRUE(tarsel.server().wait_for_ws(1, 30s)) << p.diagnostics();
  // The start page hands the main window over to the Tarsel page in a
  // process of its own: the rings come once that is done and the start
  // page's process has gone, so what is counted below is theirs alone.
  ASSERT_TRUE(tarsel.server().wait_for_request("GET", "/app.js", 60s)) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return web_processes(p.app().pid()).size() <= 2; }, 60s))
      << describe(web_processes(p.app().pid())) << p.diagnostics();
  auto is_call = [](const std::string& t) { return t.find(" \u2014 Caller ") != std::string::npos; };
  auto call_windows = [&] {
    std::size_t n = 0;
    for (const auto& t : p.window_titles()) n += is_call(t);
    return n;
  };
  for (int i = 0; i < 60; ++i) {
    const std::string id = "flood-" + std::to_string(i);
    tarsel.push_event("call.ring", {{"id", id},
                                    {"kind", "call"},
                                    {"media", "audio"},
                                    {"caller", {{"id", "u-2"}, {"name", "Caller " + std::to_string(i)}}},
                                    {"me", {{"state", "ringing"}, {"role", "callee"}}}});
  }
  ASSERT_TRUE(p.wait_window_if(is_call)) << p.diagnostics();
  // The tray menu still answers while the rings are handled.
  ASSERT_TRUE(p.menu().entry(label("quit"))) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return call_windows() == 3; }, 60s)) << p.diagnostics();
  // Watched for a while: no more windows open, and no web process per ring.
  std::size_t most_windows = 0;
  std::vector<WebProcess> most_processes;
  test::eventually([&] {
    most_windows = std::max(most_windows, call_windows());
    auto now = web_processes(p.app().pid());
    if (now.size() > most_processes.size()) most_processes = std::move(now);
    return false;
  }, 3s);
  EXPECT_EQ(most_windows, 3u) << p.diagnostics();
  // The hidden main window's page, the three call pages and a spare at most.
  EXPECT_LE(most_processes.size(), 5u) << describe(most_processes) << p.diagnostics();

  // The calls end: their windows go.
  for (int i = 0; i < 60; ++i) {
    tarsel.push_event("call.update", {{"id", "flood-" + std::to_string(i)}, {"state", "ended"}, {"me", {{"state", "left"}}}});
  }
  EXPECT_TRUE(test::eventually([&] { return call_windows() == 0; }, 30s)) << p.diagnostics();
  p.app().signal(SIGTERM);
  EXPECT_EQ(p.app().wait(kExitLimit), 0) << threads_of(p.app().pid()) << p.diagnostics();
}

}  // namespace
}  // namespace zelvane::test
