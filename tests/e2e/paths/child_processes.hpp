#pragma once
// The program's own processes (WebKit's web and network processes are its
// children) and the memory they hold, read from /proc as a user's tools do.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvane::test {

struct ChildProcess {
  pid_t pid = 0;
  std::string name;        // as the kernel keeps it: "WebKitWebProces", "WebKitNetworkPr"
  std::uint64_t rss = 0;   // resident bytes
};

// The direct children of `parent`. Throws where /proc cannot be listed: an
// empty answer would read as "no process", which is what tests look for.
std::vector<ChildProcess> children_of(pid_t parent);

// Those of them whose name starts with `prefix`.
std::vector<ChildProcess> children_named(pid_t parent, std::string_view prefix);

// Summed resident bytes of the children whose name starts with `prefix`.
std::uint64_t rss_of_children(pid_t parent, std::string_view prefix);

// Proportional set size of one process; 0 once it is gone.
std::uint64_t pss_of(pid_t pid);

// The largest sum of the program's and its children's proportional set
// sizes, and the largest each child reached (by pid, with its name), sampled
// on a thread of its own at `pace`.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t program, std::chrono::milliseconds pace = std::chrono::milliseconds(20));

  std::uint64_t peak() const;
  std::uint64_t peak_of(pid_t pid) const;
  // The largest a child whose name starts with `prefix` reached.
  std::uint64_t largest_named(std::string_view prefix) const;
  // A process seen holding more than `least` that is no longer among `alive`.
  pid_t gone_after(std::uint64_t least, const std::set<pid_t>& alive) const;

 private:
  struct Seen {
    std::string name;
    std::uint64_t most = 0;
  };
  mutable std::mutex mu_;
  std::uint64_t peak_ = 0;
  std::map<pid_t, Seen> each_;
  std::jthread thread_;  // last: stopped and joined before the figures go
};

}  // namespace zelvane::test
