// Every process a test starts ends with the test, whatever ends the test
// program. A test program of its own (this binary, running the disabled test
// below) starts the client with its display, window manager, bus, keyring and
// web processes, then is killed (SIGKILL) or crashes (SIGABRT): all of them
// end, and none writes into the test root once it is removed.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kReportVar = "ZT_CLEANUP_REPORT";

struct Proc {
  pid_t ppid = 0;
  std::string name;
  std::string start;  // start time: tells a process from a later one with its pid
  char state = '?';
};

std::optional<Proc> read_proc(pid_t pid) {
  auto stat = core::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // pid (comm) state ppid ... starttime (field 22)
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p;
  p.name = stat->substr(open + 1, close - open - 1);
  std::istringstream rest(stat->substr(close + 2));
  std::string field;
  rest >> p.state >> p.ppid;
  for (int i = 5; i <= 22 && rest >> field; ++i)
    if (i == 22) p.start = field;
  return p;
}

// The process and all its descendants: pid -> what it is.
std::map<pid_t, Proc> tree_of(pid_t root) {
  std::map<pid_t, Proc> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = read_proc(std::stoi(name))) all[std::stoi(name)] = *p;
  }
  std::map<pid_t, Proc> out;
  if (all.contains(root)) out[root] = all[root];
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : all)
      if (!out.contains(pid) && out.contains(p.ppid)) grew = out.emplace(pid, p).second;
  }
  return out;
}

// Still running: the same process (same start time) and not a zombie.
std::string still_running(const std::map<pid_t, Proc>& procs) {
  std::string out;
  for (const auto& [pid, was] : procs) {
    const auto now = read_proc(pid);
    if (now && now->start == was.start && now->state != 'Z' && now->state != 'X')
      out += std::to_string(pid) + " " + was.name + "; ";
  }
  return out;
}

// The test program that is killed: it reports the test root and the client's
// pid once the Tarsel page has loaded, then waits.
TEST(ProcessCleanupPaths, DISABLED_StartsTheClientAndWaits) {
  const char* report = std::getenv(kReportVar);
  ASSERT_NE(report, nullptr) << "run by EverythingATestStartedEndsWithItWhateverEndsIt";
  fake::FakeTarsel tarsel;
  test::install_ready_web_app(tarsel);
  test::RealProgram p(tarsel, {.signed_in = true});
  ASSERT_TRUE(test::eventually([&] { return !tarsel.server().requests("GET", "/brand").empty(); }, 120s))
      << p.diagnostics();
  const fs::path root = p.config_dir().parent_path().parent_path();
  ASSERT_TRUE(core::write_atomic(report, root.string() + "\n" + std::to_string(p.app().pid()) + "\n", false));
  for (;;) std::this_thread::sleep_for(1h);
}

TEST(ProcessCleanupPaths, EverythingATestStartedEndsWithItWhateverEndsIt) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const int sig : {SIGKILL, SIGABRT}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGABRT");
    test::TempDir dir;
    const fs::path report = dir.path() / "report";
    test::Child inner("/bin/sh",
                      {"-c", "ulimit -c 0; exec \"$0\" --gtest_also_run_disabled_tests "
                             "--gtest_filter=ProcessCleanupPaths.DISABLED_StartsTheClientAndWaits",
                       self.string()},
                      {{kReportVar, report.string()}});
    ASSERT_TRUE(test::eventually([&] { return fs::exists(report) || inner.wait(0ms).has_value(); }, 240s));
    ASSERT_TRUE(fs::exists(report)) << inner.output();
    std::istringstream lines(core::read_file(report).value_or(""));
    std::string root_text, client_text;
    std::getline(lines, root_text);
    std::getline(lines, client_text);
    const fs::path root = root_text;
    const pid_t client = std::stoi(client_text);

    // What the test program started: the client and its web processes, the
    // display, the window manager, the bus and the keyring.
    const auto procs = tree_of(inner.pid());
    std::string names;
    for (const auto& [pid, p] : procs) names += p.name + " ";
    ASSERT_TRUE(procs.contains(client)) << names;
    std::size_t web = 0;
    for (const auto& [pid, p] : tree_of(client)) web += pid != client ? 1 : 0;
    EXPECT_GE(web, 1u) << "the client runs no web process: " << names;
    for (const char* want : {"Xvfb", "openbox", "dbus-daemon"}) {
      bool found = false;
      for (const auto& [pid, p] : procs) found = found || p.name == want;
      EXPECT_TRUE(found) << want << " not among " << names;
    }

    inner.signal(sig);
    ASSERT_TRUE(inner.wait(60s).has_value());
    EXPECT_TRUE(test::eventually([&] { return still_running(procs).empty(); }, 60s))
        << "still running: " << still_running(procs);

    // Nothing is left to write into the removed root.
    std::error_code ec;
    fs::remove_all(root, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(root));
  }
}

}  // namespace
}  // namespace zelvane
