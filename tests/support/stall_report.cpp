// A test that is still running shortly before ctest's time-out kills it hangs
// somewhere, and the kill would end it without a word. Before that, it writes
// where each of its threads waits and what its processes are doing, so that a
// hang seen once can be mended from the log.
//
// Compiled into every test binary; ZT_TEST_TIMEOUT_S is the time-out ctest
// gives each of its tests.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#ifndef ZT_TEST_TIMEOUT_S
#define ZT_TEST_TIMEOUT_S 300
#endif

extern char** environ;

namespace zelvane::test {
namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Every thread of the process: its name, state and the kernel function it
// sleeps in.
void list_threads(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = base + "/" + e->d_name;
    std::fprintf(stderr, "  %s wchan=%s syscall=%s\n", first_line(task + "/stat").substr(0, 60).c_str(),
                 first_line(task + "/wchan").c_str(), first_line(task + "/syscall").c_str());
  }
  ::closedir(dir);
}

// The process's descendants (children of children too), by their parent.
void list_descendants(pid_t root, int depth) {
  if (depth > 6) return;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = first_line(std::string("/proc/") + e->d_name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // pid (comm) state ppid pgrp ...
    char state = '?';
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || ppid != root) continue;
    const int pid = std::atoi(e->d_name);
    std::fprintf(stderr, "%*sprocess %s pgrp=%d wchan=%s\n", depth * 2, "", stat.substr(0, close + 3).c_str(), pgrp,
                 first_line(std::string("/proc/") + e->d_name + "/wchan").c_str());
    list_descendants(pid, depth + 1);
  }
  ::closedir(dir);
}

// The stacks of every thread, where a debugger is at hand.
void backtraces() {
  if (::access("/usr/bin/gdb", X_OK) != 0) return;
  const std::string self = std::to_string(::getpid());
  const char* argv[] = {"/usr/bin/gdb", "-p", self.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
    // Bounded: the report must come before the kill it is written for.
    for (int i = 0; i < 300 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) ::usleep(100000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The watcher and what it watches live as long as the process: the thread is
// never joined, and gtest deletes its listeners at exit.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Time enough, before the kill, for the report itself.
constexpr std::chrono::seconds kAfter{ZT_TEST_TIMEOUT_S > 90 ? ZT_TEST_TIMEOUT_S - 45 : ZT_TEST_TIMEOUT_S / 2};

void report() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "\n%s.%s is still running after %lld s; where it waits:\n", info ? info->test_suite_name() : "?",
               info ? info->name() : "?", static_cast<long long>(kAfter.count()));
  list_threads(::getpid());
  list_descendants(::getpid(), 1);
  backtraces();
  std::fflush(stderr);
}

void watch(Watch& w) {
  std::unique_lock lock(w.mu);
  for (;;) {
    w.cv.wait(lock, [&] { return w.deadline.has_value(); });
    const auto at = *w.deadline;
    if (w.cv.wait_until(lock, at, [&] { return w.deadline != at; })) continue;
    w.deadline.reset();
    lock.unlock();
    report();
    lock.lock();
  }
}

class StallReport : public ::testing::EmptyTestEventListener {
 public:
  StallReport() : watch_(*new Watch) {
    std::thread([&w = watch_] { watch(w); }).detach();
  }
  void OnTestStart(const ::testing::TestInfo&) override { set(std::chrono::steady_clock::now() + kAfter); }
  void OnTestEnd(const ::testing::TestInfo&) override { set(std::nullopt); }

 private:
  void set(std::optional<std::chrono::steady_clock::time_point> at) {
    std::lock_guard lock(watch_.mu);
    watch_.deadline = at;
    watch_.cv.notify_all();
  }
  Watch& watch_;
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new StallReport);
  return true;
}();

}  // namespace
}  // namespace zelvane::test
