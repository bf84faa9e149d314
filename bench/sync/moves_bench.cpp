// What a round costs that carries what the user moved, timed along the path
// the pair loop takes: the folder's walk started, the state read from its
// file, the round, the state saved. Over 1,000 folders of 10 files:
//   - FolderRenamesExt4: every folder renamed, on a disk file system whose
//     identities last (the moves are found by identity).
//   - FolderRenamesOverlay: the same on an overlay, where identities do not
//     last, so every moved file is found by its content.
//   - FileSwapsExt4: two files of each folder swapped by name (1,000 pairs).
//   - ServerFileRenamesExt4: one file of each folder renamed on the server
//     (1,000 server moves carried here, each noted for a round killed
//     before its state is saved).
// Every file has a time of its own (as a user's files do), all older than the
// busy window; the tree is made and synced before the moves.
//
// Each run is a child process of a bench binary (`--moves-child`) in a fresh
// tree: a mount of its own for the overlay, made by this process. With
// ZT_SYNC_BENCH_BASELINE naming another build of this bench (see
// bench/sync/moves_baseline.cmake), that build's child runs in turn with
// this one, each turn starting with the other side. Printed: medians of each
// side's load, round and save and their sum (total_ms), the median of each
// turn's total over the baseline's (this/base), and the requests the server
// got in the round (all, and the PATCHes that move nodes), so both sides are
// seen to do the same work. Each turn is also printed on stderr.
// ZT_SYNC_BENCH_PERF_CTL names a perf control FIFO (perf record -D -1
// --control fifo:...) through which only the timed part is recorded.
//
// Run, for example (the baseline's path in one line):
//   ZT_SYNC_BENCH_BASELINE=<8e4ff3d build>/zt_sync_moves_bench
//   build/ci/bench/zt_sync_moves_bench --benchmark_filter=Overlay
// Where the machine cannot mount an overlay, that bench is skipped with the
// reason.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_round.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"

#ifndef ZT_MOVES_BENCH_CHILD_ONLY
#include <benchmark/benchmark.h>

#include "../child_output.hpp"
#include "bench_turns.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#endif

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 10;
constexpr std::size_t kEntries = kFolders * (kFilesPerFolder + 1u);
using bench::ms_since;

enum class Moves { FolderRenames, FileSwaps, ServerFileRenames };

std::string file_name(int d, int f) { return "d" + std::to_string(d) + "-" + std::to_string(f) + ".txt"; }

// The child: the tree made on both sides under `root` and synced (the
// recording round, then a quiet one), the moves made, then the timed part as
// a pair loop started since runs its first round. The state file lives in
// `state_dir`. Prints "load_ms round_ms save_ms requests patches moved".
int moves_child(Moves moves, const fs::path& root, const fs::path& state_dir) {
  fake::FakeTarsel tarsel;
  const auto remote_id = bench::bench_folder(tarsel);
  bench::make_tree_on_both_sides(tarsel, remote_id, root, kFolders, kFilesPerFolder, file_name, [](int d, int f) {
    return "d" + std::to_string(d) + "/" + file_name(d, f) + "\n";
  });
  // Older than the busy window, each item a millisecond apart.
  bench::backdate_tree(root, fs::file_time_type::clock::now() - std::chrono::minutes(10), std::chrono::milliseconds(1));
  const sync::PairConfig config{root, remote_id, {}, std::nullopt};
  const auto session = bench::session_for(tarsel.base_url());
  sync::PairStateFile file{state_dir / "state.json"};
  if (!bench::sync_until_quiet(file, config, session, kEntries)) return 1;

  if (moves == Moves::ServerFileRenames) {
    for (const auto& n : tarsel.vaulto().nodes()) {
      if (n.kind != "folder" && !n.trashed_at && n.name.ends_with("-0.txt")) {
        tarsel.vaulto().rename(n.id, n.parent_id, "moved-" + n.name);
      }
    }
  }
  for (int d = 0; d < kFolders && moves != Moves::ServerFileRenames; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    if (moves == Moves::FolderRenames) {
      fs::rename(folder, root / ("renamed-" + std::to_string(d)));
    } else {
      const fs::path a = folder / file_name(d, 0);
      const fs::path b = folder / file_name(d, 1);
      const fs::path aside = folder / "swap.tmp";
      fs::rename(a, aside);
      fs::rename(b, a);
      fs::rename(aside, b);
    }
  }

  tarsel.server().clear_journal();
  // As a pair loop started since: the state comes from its file, not from
  // what the set-up's save kept in memory.
  sync::PairStateFile started{state_dir / "state.json"};
  bench::perf_control("enable\n");
  auto t = std::chrono::steady_clock::now();
  auto scan = sync::LocalScan::start(config.root, config.rules);
  sync::PairState state = started.load();
  const double load_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  auto r = bench::one_round(state, config, session, std::move(scan));
  const double round_ms = ms_since(t);
  if (!r) {
    bench::perf_control("disable\n");
    std::fprintf(stderr, "round: %s\n", r.error().text().c_str());
    return 1;
  }
  const std::size_t entries = state.entries.size();
  const unsigned moved = r->moved;
  t = std::chrono::steady_clock::now();
  const bool saved = static_cast<bool>(started.save(std::move(state)));
  const double save_ms = ms_since(t);
  bench::perf_control("disable\n");
  if (!saved) return 1;
  if (r->downloaded + r->deleted_local != 0 || entries != kEntries) {
    std::fprintf(stderr, "the round took content from here or lost bases (%zu)\n", entries);
    return 1;
  }
  const auto journal = tarsel.server().journal();
  std::printf("%f %f %f %zu %td %u\n", load_ms, round_ms, save_ms, journal.size(), bench::node_moves(journal), moved);
  return 0;
}

#ifndef ZT_MOVES_BENCH_CHILD_ONLY

enum class Kind { FolderRenamesExt4, FolderRenamesOverlay, FileSwapsExt4, ServerFileRenamesExt4 };

struct Figures {
  double load_ms = 0, round_ms = 0, save_ms = 0;
  double requests = 0, patches = 0, moved = 0;
  double total() const { return load_ms + round_ms + save_ms; }
};

// One child of `exe` in a fresh tree; `error` tells why not.
std::optional<Figures> run_child(const std::string& exe, Kind kind, std::string& error) {
  test::TempDir dir;
  const bool overlay = kind == Kind::FolderRenamesOverlay;
  if (overlay) fs::create_directories(dir.path() / "layers");
  const auto mount = overlay ? test::Mount::make(test::Mount::Kind::Overlay, dir.path() / "layers", error)
                             : std::nullopt;
  if (overlay && !mount) return std::nullopt;
  const fs::path root = (overlay ? mount->path() : dir.path()) / "pair";
  fs::create_directories(root);
  const auto out = bench::child_output({fs::canonical(exe).string(), "--moves-child",
                                        kind == Kind::FileSwapsExt4           ? "swaps"
                                        : kind == Kind::ServerFileRenamesExt4 ? "server-renames"
                                                                              : "folders",
                                        root.string(),
                                        dir.path().string()});
  Figures f;
  if (!out || std::sscanf(out->c_str(), "%lf %lf %lf %lf %lf %lf", &f.load_ms, &f.round_ms, &f.save_ms, &f.requests,
                          &f.patches, &f.moved) != 6) {
    error = "the child failed";
    return std::nullopt;
  }
  return f;
}

void moves_in_turns(benchmark::State& st, Kind kind) {
  if (kind == Kind::FolderRenamesOverlay) {
    if (const auto why = test::Mount::cannot_mount(test::Mount::Kind::Overlay); !why.empty()) {
      return st.SkipWithError(("no overlay on this machine: " + why).c_str());
    }
  }
  std::vector<Figures> own, base;
  bench::sides_in_turns(st, [&](const char* exe, bool is_base, std::size_t turn) -> std::optional<std::string> {
    std::string error;
    auto f = run_child(exe, kind, error);
    if (!f) return (is_base ? "baseline: " : "this build: ") + error;
    std::fprintf(stderr, "turn %zu %s: load %.0f, round %.0f, save %.0f ms; %.0f requests, %.0f PATCH, %.0f moved\n",
                 turn, is_base ? "baseline" : "this build", f->load_ms, f->round_ms, f->save_ms, f->requests,
                 f->patches, f->moved);
    (is_base ? base : own).push_back(*f);
    return std::nullopt;
  });
  const auto put = [&](const std::string& prefix, const std::vector<Figures>& runs) {
    bench::put_medians<Figures>(st, prefix, runs,
                                {{"load_ms", [](const Figures& f) { return f.load_ms; }},
                                 {"round_ms", [](const Figures& f) { return f.round_ms; }},
                                 {"save_ms", [](const Figures& f) { return f.save_ms; }},
                                 {"total_ms", [](const Figures& f) { return f.total(); }},
                                 {"requests", [](const Figures& f) { return f.requests; }},
                                 {"patches", [](const Figures& f) { return f.patches; }},
                                 {"moved", [](const Figures& f) { return f.moved; }}});
  };
  put("", own);
  if (!base.empty()) {
    put("base_", base);
    st.counters["this/base"] = bench::median_ratio(own, base, [](const Figures& f) { return f.total(); });
  }
}

void BM_FolderRenamesExt4(benchmark::State& st) { moves_in_turns(st, Kind::FolderRenamesExt4); }
void BM_FolderRenamesOverlay(benchmark::State& st) { moves_in_turns(st, Kind::FolderRenamesOverlay); }
void BM_FileSwapsExt4(benchmark::State& st) { moves_in_turns(st, Kind::FileSwapsExt4); }
void BM_ServerFileRenamesExt4(benchmark::State& st) { moves_in_turns(st, Kind::ServerFileRenamesExt4); }

// The children's time is no CPU time of this process.
BENCHMARK(BM_FolderRenamesExt4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_FolderRenamesOverlay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FileSwapsExt4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_ServerFileRenamesExt4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--moves-child") {
    const std::string what = argv[2];
    return moves_child(what == "swaps"            ? Moves::FileSwaps
                       : what == "server-renames" ? Moves::ServerFileRenames
                                                  : Moves::FolderRenames,
                       argv[3], argv[4]);
  }
#ifdef ZT_MOVES_BENCH_CHILD_ONLY
  std::fprintf(stderr, "a baseline build runs only as a child: --moves-child folders|swaps|server-renames <root> <state dir>\n");
  return 2;
#else
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
#endif
}
