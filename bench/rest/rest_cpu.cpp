// CPU the real program and all its processes take at rest: signed in with
// its live connection, the Tarsel page and one secure-browser window loaded
// and idle. Each turn runs this build and, when given, another build of the
// program (a baseline) one after the other, each in a fresh home, and
// measures the CPU time (user and system) of the program and its children
// over the same span once both pages have loaded and settled.
//
// Run under scripts/test-env (the program gets a display of its own):
//   build/ci/bench/zt_rest_cpu [SECONDS] [TURNS] [BASELINE_BINARY]
// (20 seconds, 3 turns by default). Prints ms of CPU per second, per turn
// and side, then the medians.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelvane;
namespace fs = std::filesystem;

// Ticks of user and system time of one process (fields 14 and 15 of stat).
std::optional<std::uint64_t> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// The program and its descendants, with their CPU ticks.
std::map<pid_t, std::uint64_t> tree_ticks(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream status(it->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) parent[pid] = static_cast<pid_t>(std::stol(line.substr(5)));
    }
  }
  std::map<pid_t, std::uint64_t> out;
  for (const auto& [pid, ppid] : parent) {
    pid_t p = pid;
    while (p > 1 && p != root) {
      const auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
    if (p == root || pid == root) {
      if (const auto t = cpu_ticks(pid)) out[pid] = *t;
    }
  }
  if (const auto t = cpu_ticks(root)) out[root] = *t;
  return out;
}

constexpr const char* kIdlePage = "<p>idle</p><script>new Image().src = '/report/loaded';</script>";

// One side of a turn: ms of CPU per second at rest.
double measure(const fs::path& binary, std::chrono::seconds span) {
  fake::FakeTarsel tarsel;
  fake::Server site;
  for (auto* s : {&tarsel.server(), &site}) {
    s->route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  }
  site.route("GET", "/page", [](const fake::Request&) { return test::tarsel_page(kIdlePage); });
  tarsel.server().route("POST", "/api/v1/secure-browser/check",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  const std::string open = std::string(kIdlePage) +
                           "<script>__SHELL__.core.invoke('secure_browser_open', {args: {url: '" + site.base_url() +
                           "/page'}});</script>";
  tarsel.server().route("GET", "/activity", [open](const fake::Request&) { return test::tarsel_page(open); });
  test::RealProgram program(tarsel, test::ProgramSetup{.signed_in = true, .binary = binary});
  const bool loaded = test::eventually(
      [&] {
        return !tarsel.server().requests("GET", "/report/loaded").empty() &&
               !site.requests("GET", "/report/loaded").empty();
      },
      120s);
  if (!loaded) {
    std::fprintf(stderr, "pages never loaded:\n%s\n", program.diagnostics().c_str());
    return -1;
  }
  std::this_thread::sleep_for(10s);  // start-up's own work settles
  const pid_t root = program.app().pid();
  const auto before = tree_ticks(root);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const auto after = tree_ticks(root);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t ticks = 0;
  for (const auto& [pid, t] : after) {
    const auto it = before.find(pid);
    ticks += t - (it == before.end() ? 0 : std::min(t, it->second));
  }
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto span = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 20);
  const int turns = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path baseline = argc > 3 ? fs::path(argv[3]) : fs::path();
  std::vector<double> ours, theirs;
  for (int turn = 0; turn < turns; ++turn) {
    // Interleaved, the side that goes first alternating.
    for (int side = 0; side < (baseline.empty() ? 1 : 2); ++side) {
      const bool base = (side + turn) % 2 == 1 && !baseline.empty();
      const double ms = measure(base ? baseline : fs::path(), span);
      (base ? theirs : ours).push_back(ms);
      std::printf("turn %d %s: %.1f ms CPU/s\n", turn + 1, base ? "baseline" : "this build", ms);
      std::fflush(stdout);
    }
  }
  std::printf("median this build: %.1f ms/s", median(ours));
  if (!theirs.empty()) std::printf(", baseline: %.1f ms/s (%.2fx)", median(theirs), median(ours) / median(theirs));
  std::printf("\n");
  return 0;
}
