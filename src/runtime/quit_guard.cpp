// The guard's thread waits on a self-pipe: the signal handler writes the
// signal's number into it (all a handler may safely do) and arm_deadline
// writes a zero to make the thread look at the new deadline.

#include "runtime/quit_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace zelvane::runtime::quit {
namespace {

using Clock = std::chrono::steady_clock;

struct Guard {
  std::mutex mu;
  int pipe_r = -1;
  int pipe_w = -1;
  bool started = false;
  std::optional<Clock::time_point> deadline;
  int status = 0;
  std::function<void()> on_stop;
  std::chrono::milliseconds signal_limit = kQuitLimit;
  bool stop_requested = false;
};

Guard& guard() {
  static Guard* g = new Guard;  // never destroyed: the thread outlives main's return
  return *g;
}

std::atomic<int> g_write_fd{-1};

void on_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  const int fd = g_write_fd.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

void guard_loop() {
  pthread_setname_np(pthread_self(), "zelvane-quit");
  Guard& g = guard();
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(g.mu);
      if (g.deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*g.deadline - Clock::now());
        if (left.count() <= 0) {
          // No log line: the logger's lock may be what hangs.
          say("Zelvane Tarsel: kapanış süresi aşıldı; süreç sonlandırılıyor\n");
          std::_Exit(g.status);
        }
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
    }
    pollfd p{g.pipe_r, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n <= 0) continue;
    unsigned char byte = 0;
    if (::read(g.pipe_r, &byte, 1) != 1 || byte == 0) continue;
    std::function<void()> stop;
    {
      std::lock_guard lock(g.mu);
      if (g.stop_requested) continue;
      g.stop_requested = true;
      const auto at = Clock::now() + g.signal_limit;
      if (!g.deadline || at < *g.deadline) {
        g.deadline = at;
        g.status = 0;
      }
      stop = g.on_stop;
    }
    if (stop) stop();
  }
}

core::Status start_locked(Guard& g) {
  if (g.started) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return core::fail(std::string("pipe: ") + std::strerror(errno));
  // The reading end blocks in poll only; reads never wait.
  g.pipe_r = fds[0];
  g.pipe_w = fds[1];
  g_write_fd = g.pipe_w;
  try {
    std::thread(guard_loop).detach();
  } catch (const std::system_error& e) {
    return core::fail(std::string("quit guard thread: ") + e.what());
  }
  g.started = true;
  return {};
}

}  // namespace

core::Status catch_stop_signals(std::function<void()> on_stop, std::chrono::milliseconds limit) {
  Guard& g = guard();
  {
    std::lock_guard lock(g.mu);
    if (auto st = start_locked(g); !st) return st;
    g.on_stop = std::move(on_stop);
    g.signal_limit = limit;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return core::fail(std::string("sigaction: ") + std::strerror(errno));
  }
  return {};
}

void arm_deadline(std::chrono::milliseconds limit, int status) {
  Guard& g = guard();
  std::lock_guard lock(g.mu);
  if (!start_locked(g)) return;  // no thread to watch it: the quit goes on unbounded
  const auto at = Clock::now() + limit;
  if (!g.deadline || at < *g.deadline) {
    g.deadline = at;
    g.status = status;
  }
  const unsigned char wake = 0;
  (void)!::write(g.pipe_w, &wake, 1);
}

}  // namespace zelvane::runtime::quit
