#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>

extern char** environ;

namespace zelvane::test {

namespace {

// The keeper: a process of its own that outlives the test program, however
// that ends (SIGKILL, a crash, a time-out's kill of its process group), and
// then kills the process group of every child still running. Each child
// leads a group of its own, which its descendants join (the client's web
// processes; the bus's and the display's helpers), so nothing a test started
// goes on writing into a test root that is gone.
//
// The test program tells it, through a pipe, each group as it starts (a
// positive number) and as it is reaped (negative). A group is told gone
// before its leader is reaped: until then the leader's pid, and so the
// group's number, cannot be handed to an unrelated process.
void keeper_main(int rd) {
  // Forked from a program with threads: only system calls from here on.
  ::setpgid(0, 0);  // a kill of the test's own group leaves it standing
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  if (rd > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(rd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(rd + 1), ~0u, 0u);
  static pid_t groups[8192];
  std::size_t n = 0;
  for (;;) {
    std::int32_t msg = 0;
    const ssize_t r = ::read(rd, &msg, sizeof msg);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof msg)) break;  // the test program is gone
    if (msg > 0 && n < std::size(groups)) {
      groups[n++] = msg;
    } else if (msg < 0) {
      for (std::size_t i = 0; i < n; ++i) {
        if (groups[i] != -msg) continue;
        groups[i] = groups[--n];
        break;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

int start_keeper() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) keeper_main(fds[0]);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return -1;
  }
  return fds[1];
}

void tell_keeper(std::int32_t msg) {
  static const int fd = start_keeper();
  if (fd >= 0) (void)!::write(fd, &msg, sizeof msg);  // four bytes: one whole message
}

// What /proc says a process is doing: its state and where it sleeps.
std::string process_state(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(base + "/stat");
  std::ifstream wchan_file(base + "/wchan");
  std::string stat, wchan;
  std::getline(stat_file, stat);
  std::getline(wchan_file, wchan);
  return stat.substr(0, 80) + " wchan=" + wchan;
}

std::mutex& children_mu() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& children() {
  static auto* running = new std::set<pid_t>;  // read by a thread that may outlive static destructors
  return *running;
}

}  // namespace

void kill_children() noexcept {
  std::lock_guard lock(children_mu());
  // Leaders stay unreaped while they are in the set: their groups are theirs.
  for (const pid_t pid : children()) ::kill(-pid, SIGKILL);
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : env) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // A group of its own, which its descendants join: the keeper and the
  // destructor end them all together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::unique_lock lock(children_mu());
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  out_fd_ = pipefd[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
  children().insert(pid_);
  tell_keeper(pid_);
}

Child::~Child() {
  if (pid_ > 0) {
    {
      // The leader is not reaped yet (wait() leaves it a zombie), so the
      // group is still this child's: whatever of it is left ends with it.
      std::lock_guard lock(children_mu());
      ::kill(-pid_, SIGKILL);
      children().erase(pid_);
      tell_keeper(-pid_);
    }
    // Killed, it is reaped at once; one that does not go (stuck in the
    // kernel) is named rather than waited for without end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "test child %d did not end after SIGKILL: %s\n", static_cast<int>(pid_),
                     process_state(pid_).c_str());
        break;
      }
      ::usleep(10000);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Child::signal(int sig) {
  if (!exit_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!exit_) {
    // Seen but not reaped: the zombie keeps the pid, and so the group's
    // number, from being handed out again before the destructor's kill.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      exit_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    ::usleep(20000);
  }
  return exit_;
}

bool Child::catches(int sig) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1ULL;
    }
  }
  return false;
}

std::string Child::output() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<std::size_t>(n));
  }
  return out_;
}

}  // namespace zelvane::test
