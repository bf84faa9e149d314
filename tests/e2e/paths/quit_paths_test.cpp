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

#include "core/i18n.hpp"
#include "real_program.hpp"

namespace zelvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous against the program's own few seconds: never flakes on 2 loaded cores.
constexpr auto kExitLimit = 10s;

std::filesystem::path cursor_file(RealProgram& p) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.data_dir(), ec))
    if (e.path().filename().string().starts_with("cursor-")) return e.path();
  return {};
}

// Web processes started by the program (its children and theirs).
std::size_t web_processes(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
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
    name[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::size_t n = 0;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == root) {
        ++n;
        break;
      }
    }
  }
  return n;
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
  EXPECT_EQ(p.app().wait(kExitLimit), 0) << p.diagnostics();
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
  EXPECT_EQ(p.app().wait(kExitLimit), 0) << p.diagnostics();
}

TEST_F(QuitPaths, ACallRingFloodOpensFewWindowsAndWebProcessesAndTheProgramStaysResponsive) {
  RealProgram p(tarsel, ProgramSetup{.signed_in = true, .args = {"--hidden"}});
  ASSERT_TRUE(p.wait_session_live()) << p.diagnostics();
  ASSERT_TRUE(tarsel.server().wait_for_ws(1, 30s)) << p.diagnostics();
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
  std::size_t most_processes = 0;
  test::eventually([&] {
    most_windows = std::max(most_windows, call_windows());
    most_processes = std::max(most_processes, web_processes(p.app().pid()));
    return false;
  }, 3s);
  EXPECT_EQ(most_windows, 3u) << p.diagnostics();
  // The hidden main window's page, the three call pages and a spare at most.
  EXPECT_LE(most_processes, 5u) << p.diagnostics();

  // The calls end: their windows go.
  for (int i = 0; i < 60; ++i) {
    tarsel.push_event("call.update", {{"id", "flood-" + std::to_string(i)}, {"state", "ended"}, {"me", {{"state", "left"}}}});
  }
  EXPECT_TRUE(test::eventually([&] { return call_windows() == 0; }, 30s)) << p.diagnostics();
  p.app().signal(SIGTERM);
  EXPECT_EQ(p.app().wait(kExitLimit), 0) << p.diagnostics();
}

}  // namespace
}  // namespace zelvane::test
