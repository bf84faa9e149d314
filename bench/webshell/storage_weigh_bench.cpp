// What weighing the web storage costs while the stores rest, each second as
// the program does it: the walk of every folder (what the program did) beside
// the weigher that follows inotify and walks only what changed. The sides run
// in turns, so a change in the machine's load falls on both.
//
// Run: build/ci/bench/zt_storage_weigh_bench [TURNS]
// Prints the CPU time of one weighing on each side, median over the turns,
// for a context with 6,400 stored records in 64 origins and one with 100,000
// one-byte Blob files in one origin.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webshell/storage_bound.hpp"

namespace fs = std::filesystem;
using zelvane::webshell::ContextWeigher;
using zelvane::webshell::measure_context;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// databases/indexeddb/v1/<origin>/<db>/<n>: the legacy layout, whose folder
// names carry the origin, so no origin record is needed.
void make_context(const fs::path& data, int origins, int files_each) {
  for (int o = 0; o < origins; ++o) {
    const auto dir = data / "databases" / "indexeddb" / "v1" / ("https_site" + std::to_string(o) + ".example_0") / "db";
    fs::create_directories(dir);
    for (int f = 0; f < files_each; ++f) std::ofstream(dir / std::to_string(f)) << 'x';
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const fs::path root = fs::temp_directory_path() / ("zt-weigh-bench-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    int origins;
    int files_each;
  } cases[] = {{"6,400 records in 64 origins", 64, 100}, {"100,000 tiny Blob files in one origin", 1, 100000}};
  for (const auto& c : cases) {
    const auto data = root / "data";
    const auto cache = root / "cache";
    fs::remove_all(root);
    make_context(data, c.origins, c.files_each);
    ContextWeigher weigher(data, cache);
    weigher.weigh();  // the first weighing walks everything once
    std::vector<double> walk, watched;
    for (int t = 0; t < turns; ++t) {
      double at = cpu_seconds();
      const auto whole = measure_context(data, cache);
      walk.push_back(cpu_seconds() - at);
      at = cpu_seconds();
      const auto rest = weigher.weigh();
      watched.push_back(cpu_seconds() - at);
      if (whole.origins.size() != rest.origins.size()) std::fprintf(stderr, "the sides disagree\n");
    }
    std::printf("%s: walk of every folder %.2f ms CPU, watched weigher %.3f ms CPU (median of %d turns)\n", c.name,
                median(walk) * 1e3, median(watched) * 1e3, turns);
  }
  fs::remove_all(root);
  return 0;
}
