// The last look's cost where every file-system call is a round trip: 1,000
// downloads over existing files (10 folders of 100 files of 14-16 bytes)
// on exFAT through FUSE, where times come in 2-second steps and no identity
// lasts, so that each file replaced is looked at aside first.
//
// A child process of this binary mounts nothing itself: the parent mounts a
// new exFAT image for each child (a fresh mount, as a user's stick), the
// child makes the tree on both sides, runs the recording round and a quiet
// one, has the server edit every file, then times the round that downloads
// them (walk started, round; not the state's load and save) and prints
// "round_ms downloaded".
//
// With ZT_SYNC_BENCH_BASELINE naming another build of this bench, that
// build's child runs in turn with this one (each turn starting with the
// other side); medians of round_ms for each and of their ratio.
// Where this machine cannot mount exFAT through FUSE, the bench says why and
// is skipped.
// Run: build/ci/bench/zt_sync_last_look_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../child_output.hpp"
#include "bench_round.hpp"
#include "bench_turns.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 100;

// The measured child, in the folder `root` (a fresh mount).
int downloads_child(const fs::path& root) {
  fake::FakeTarsel tarsel;
  const auto remote_id = bench::bench_folder(tarsel);
  test::TempDir dir;
  const auto ids = bench::make_tree_on_both_sides(
      tarsel, remote_id, root, kFolders, kFilesPerFolder, [](int, int f) { return "f" + std::to_string(f) + ".txt"; },
      [](int d, int f) { return "content " + std::to_string(d * kFilesPerFolder + f) + "\n...."; });  // 14-16 bytes
  // Older than the busy window, so the first round takes every file; one
  // time for all, as an unpacked archive has.
  bench::backdate_tree(root,
                       std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::minutes(5));
  const sync::PairConfig config{root, remote_id, {}, std::nullopt};
  const auto session = bench::session_for(tarsel.base_url());
  sync::PairStateFile file{dir.path() / "state.json"};
  if (!bench::sync_until_quiet(file, config, session, kFolders * (kFilesPerFolder + 1u))) return 1;
  auto& v = tarsel.vaulto();
  for (std::size_t i = 0; i < ids.size(); ++i) v.set_content(ids[i], "server edit " + std::to_string(i));

  sync::PairState state = file.load();
  const auto start = std::chrono::steady_clock::now();
  auto scan = sync::LocalScan::start(config.root, config.rules);
  auto r = bench::one_round(state, config, session, std::move(scan));
  const double ms = bench::ms_since(start);
  if (!r) {
    std::fprintf(stderr, "round: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%f %u\n", ms, r->downloaded);
  return r->downloaded == ids.size() ? 0 : 1;
}

void BM_DownloadsOverFilesOnFuseExfat(benchmark::State& st) {
  if (const auto why = test::Mount::cannot_mount(test::Mount::Kind::FuseExfat); !why.empty()) {
    return st.SkipWithError(("cannot mount exFAT through FUSE here: " + why).c_str());
  }
  std::vector<double> own, base;
  bench::sides_in_turns(st, [&](const char* exe, bool is_base, std::size_t turn) -> std::optional<std::string> {
    // A child whose set-up a busy machine spoils (FUSE numbers files anew
    // when the kernel drops them) tries again on a fresh mount.
    std::optional<std::string> out;
    for (int attempt = 0; attempt < 4 && !out; ++attempt) {
      test::TempDir work;
      std::string error;
      auto mount = test::Mount::make(test::Mount::Kind::FuseExfat, work.path(), error);
      if (!mount) return "mount: " + error;
      out = bench::child_output({fs::canonical(exe).string(), "--downloads-child", mount->path().string()});
    }
    double ms = 0;
    unsigned downloaded = 0;
    if (!out || std::sscanf(out->c_str(), "%lf %u", &ms, &downloaded) != 2) {
      return is_base ? "the baseline's child failed" : "the round's child failed";
    }
    std::fprintf(stderr, "turn %zu %s: round %.0f ms, %u downloaded\n", turn, is_base ? "baseline" : "this build", ms,
                 downloaded);
    (is_base ? base : own).push_back(ms);
    return std::nullopt;
  });
  st.counters["round_ms"] = bench::median(own);
  if (!base.empty()) {
    st.counters["base_round_ms"] = bench::median(base);
    st.counters["this/base"] = bench::median_ratio(own, base, [](double ms) { return ms; });
  }
}

BENCHMARK(BM_DownloadsOverFilesOnFuseExfat)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--downloads-child") return downloads_child(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
