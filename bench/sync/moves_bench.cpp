// What a round costs that carries what the user moved, timed along the path
// the pair loop takes: the folder's walk started, the state read from its
// file, the round, the state saved. Over 1,000 folders of 10 files:
//   - FolderRenamesExt4: every folder renamed, on a disk file system whose
//     identities last (the moves are found by identity).
//   - FolderRenamesOverlay: the same on an overlay, where identities do not
//     last, so every moved file is found by its content.
//   - FileSwapsExt4: two files of each folder swapped by name (1,000 pairs).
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

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "net/http_client.hpp"
#include "net/tarsel.hpp"
#include "bench_round.hpp"
#include "sync/engine/round.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"

#ifndef ZT_MOVES_BENCH_CHILD_ONLY
#include <benchmark/benchmark.h>

#include "../child_output.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#endif

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 10;
constexpr std::size_t kEntries = kFolders * (kFilesPerFolder + 1u);
using bench::kToken;
using bench::one_round;
using bench::session_for;

enum class Moves { FolderRenames, FileSwaps };

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// With ZT_SYNC_BENCH_PERF_CTL naming a perf control FIFO, only the timed part
// is recorded.
void perf_control(const char* command) {
  const char* fifo = std::getenv("ZT_SYNC_BENCH_PERF_CTL");
  if (!fifo || !*fifo) return;
  const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, command, std::strlen(command)) < 0) std::perror("perf control");
  ::close(fd);
}

std::string file_name(int d, int f) { return "d" + std::to_string(d) + "-" + std::to_string(f) + ".txt"; }

// The child: the tree made on both sides under `root` and synced (the
// recording round, then a quiet one), the moves made, then the timed part as
// a pair loop started since runs its first round. The state file lives in
// `state_dir`. Prints "load_ms round_ms save_ms requests patches moved".
int moves_child(Moves moves, const fs::path& root, const fs::path& state_dir) {
  fake::FakeTarsel tarsel;
  tarsel.add_account({.id = "u-1", .display_name = "Bench", .org_name = ""});
  tarsel.add_token(kToken, "u-1");
  auto& v = tarsel.vaulto();
  fake::VaultoNode top;
  top.kind = "folder";
  top.name = "Bench";
  top.role = "editor";
  const auto remote_id = v.put_node(top);
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = "d" + std::to_string(d);
    const auto fid = v.add_folder(remote_id, folder);
    fs::create_directories(root / folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string content = folder + "/" + file_name(d, f) + "\n";
      std::ofstream(root / folder / file_name(d, f), std::ios::binary) << content;
      v.add_file(fid, file_name(d, f), content);
    }
  }
  // Older than the busy window, each item a millisecond apart.
  auto when = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    fs::last_write_time(e.path(), when);
    when += std::chrono::milliseconds(1);
  }
  const sync::PairConfig config{root, remote_id, {}, std::nullopt};
  const auto session = session_for(tarsel.base_url());
  sync::PairStateFile file{state_dir / "state.json"};
  for (int quiet = 0; quiet < 2; ++quiet) {
    sync::PairState state = file.load();
    auto r = one_round(state, config, session, nullptr);
    if (!r || r->uploaded + r->downloaded + r->deleted_local + r->deleted_remote + r->moved != 0 ||
        state.entries.size() != kEntries) {
      std::fprintf(stderr, "set-up round %d did work or failed\n", quiet);
      return 1;
    }
    if (!file.save(std::move(state))) return 1;
  }

  for (int d = 0; d < kFolders; ++d) {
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
  perf_control("enable\n");
  auto t = std::chrono::steady_clock::now();
  auto scan = sync::LocalScan::start(config.root, config.rules);
  sync::PairState state = started.load();
  const double load_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  auto r = one_round(state, config, session, std::move(scan));
  const double round_ms = ms_since(t);
  if (!r) {
    perf_control("disable\n");
    std::fprintf(stderr, "round: %s\n", r.error().text().c_str());
    return 1;
  }
  const std::size_t entries = state.entries.size();
  const unsigned moved = r->moved;
  t = std::chrono::steady_clock::now();
  const bool saved = static_cast<bool>(started.save(std::move(state)));
  const double save_ms = ms_since(t);
  perf_control("disable\n");
  if (!saved) return 1;
  if (r->downloaded + r->deleted_local != 0 || entries != kEntries) {
    std::fprintf(stderr, "the round took content from here or lost bases (%zu)\n", entries);
    return 1;
  }
  const auto journal = tarsel.server().journal();
  const auto patches = std::count_if(journal.begin(), journal.end(), [](const fake::Request& q) {
    return q.method == "PATCH" && q.path.starts_with("/api/v1/vaulto/nodes/");
  });
  std::printf("%f %f %f %zu %td %u\n", load_ms, round_ms, save_ms, journal.size(), patches, moved);
  return 0;
}

#ifndef ZT_MOVES_BENCH_CHILD_ONLY

enum class Kind { FolderRenamesExt4, FolderRenamesOverlay, FileSwapsExt4 };

struct Figures {
  double load_ms = 0, round_ms = 0, save_ms = 0;
  double requests = 0, patches = 0, moved = 0;
  double total() const { return load_ms + round_ms + save_ms; }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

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
                                        kind == Kind::FileSwapsExt4 ? "swaps" : "folders", root.string(),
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
  const char* baseline = std::getenv("ZT_SYNC_BENCH_BASELINE");
  const bool with_base = baseline && *baseline;
  std::vector<Figures> own, base;
  std::size_t turn = 0;
  for (auto _ : st) {
    ++turn;
    const bool base_first = with_base && turn % 2 == 1;
    for (const bool is_base : {base_first, !base_first}) {
      if (is_base && !with_base) continue;
      std::string error;
      auto f = run_child(is_base ? baseline : "/proc/self/exe", kind, error);
      if (!f) return st.SkipWithError(((is_base ? "baseline: " : "this build: ") + error).c_str());
      std::fprintf(stderr, "turn %zu %s: load %.0f, round %.0f, save %.0f ms; %.0f requests, %.0f PATCH, %.0f moved\n",
                   turn, is_base ? "baseline" : "this build", f->load_ms, f->round_ms, f->save_ms, f->requests,
                   f->patches, f->moved);
      (is_base ? base : own).push_back(*f);
    }
  }
  const auto put = [&](const std::string& prefix, const std::vector<Figures>& runs) {
    const auto col = [&](auto get) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(get(r));
      return median(std::move(v));
    };
    st.counters[prefix + "load_ms"] = col([](const Figures& f) { return f.load_ms; });
    st.counters[prefix + "round_ms"] = col([](const Figures& f) { return f.round_ms; });
    st.counters[prefix + "save_ms"] = col([](const Figures& f) { return f.save_ms; });
    st.counters[prefix + "total_ms"] = col([](const Figures& f) { return f.total(); });
    st.counters[prefix + "requests"] = col([](const Figures& f) { return f.requests; });
    st.counters[prefix + "patches"] = col([](const Figures& f) { return f.patches; });
    st.counters[prefix + "moved"] = col([](const Figures& f) { return f.moved; });
  };
  put("", own);
  if (!base.empty()) {
    put("base_", base);
    std::vector<double> ratio;
    for (std::size_t i = 0; i < own.size() && i < base.size(); ++i) ratio.push_back(own[i].total() / base[i].total());
    st.counters["this/base"] = median(std::move(ratio));
  }
}

void BM_FolderRenamesExt4(benchmark::State& st) { moves_in_turns(st, Kind::FolderRenamesExt4); }
void BM_FolderRenamesOverlay(benchmark::State& st) { moves_in_turns(st, Kind::FolderRenamesOverlay); }
void BM_FileSwapsExt4(benchmark::State& st) { moves_in_turns(st, Kind::FileSwapsExt4); }

// The children's time is no CPU time of this process.
BENCHMARK(BM_FolderRenamesExt4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_FolderRenamesOverlay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FileSwapsExt4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--moves-child") {
    return moves_child(std::string(argv[2]) == "swaps" ? Moves::FileSwaps : Moves::FolderRenames, argv[3], argv[4]);
  }
#ifdef ZT_MOVES_BENCH_CHILD_ONLY
  std::fprintf(stderr, "a baseline build runs only as a child: --moves-child folders|swaps <root> <state dir>\n");
  return 2;
#else
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
#endif
}
