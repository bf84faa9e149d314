#pragma once
// Starts a child program with a chosen environment and waits for it with a
// time limit, for end-to-end tests of the real binary.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

class Child {
 public:
  // env entries replace or add to the current environment; a value of
  // std::nullopt removes the variable.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status (WEXITSTATUS, or 128 + signal), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Whether the child has installed a handler for sig (so it will not die of it).
  bool catches(int sig) const;
  // Everything the child wrote to standard error and standard output so far.
  std::string output();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  std::optional<int> exit_;  // once seen; the zombie is reaped by the destructor
};

// Kills every child still running, with its process group; for a test
// process that ends itself without running its destructors, so no bus or
// keyring outlives it. (Whatever ends the test program, a keeper process
// kills the groups of the children it leaves; see process.cpp.)
void kill_children() noexcept;

// Polls pred every 20 ms until it holds or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zelvane::test

#include <thread>

template <class Pred>
bool zelvane::test::eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}
