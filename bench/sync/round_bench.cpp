// A sync round with nothing to do over 100,000 files (100 folders of 1,000),
// against the fake Vaulto, printed beside its floors:
//   - NoChangeRoundWithHeld/N: the same round while N files are held (named
//     so sync cannot carry them), in turn with it while none are: held_ms
//     beside none_held_ms, medians.
//   - NoChangeRound: what the pair loop does for each round once running:
//     take the state it kept (a stat of the state file), run the round
//     (change feed, local scan, moves, reconciliation of every path), save the
//     state (left in place when unchanged); beside FindPrintf, `find -printf`
//     listing the same tree with the same facts (path, size, time, inode).
//   - RoundPeakMemory: a child process of this binary does what a freshly
//     started pair loop does for its first two rounds: start the folder's
//     walk, read the state file, run the round, save; then the second round
//     on the kept state. Its max RSS is read as its VmHWM, with the time of
//     each step. With ZT_SYNC_BENCH_BASELINE naming another build of this
//     bench, that build's child runs in turn with this one (A B A B ...) and
//     both are printed side by side (its own child may print only the first
//     round); `find` runs in the same turns (find_ms); first/find is the
//     median of each turn's first round (load, round, save) over its find,
//     later/find the same for the second round; each turn starts with the
//     next of the three sides.
//     ZT_SYNC_BENCH_WRAP puts a command before the child (perf record ...).
//     Beside it FindPeakMemory, the max RSS of that `find`.
//   - RecordingRoundPeakMemory: the same in turns, but each child is a pair
//     loop started for a pair with no state file yet: its one round finds
//     every file equal on both sides and records its base without a
//     transfer (what the tree's set-up did once), then saves. The same
//     figures for that round; each child's are also printed on stderr. A
//     baseline build must know this child (--recording-child).
//   - FileSha256: the round's file hash (through the pair's SafeRoot) over a
//     64 MiB file; beside it OpenSslSha256 (EVP over the same file, read in
//     the same blocks) and Sha256sum (the coreutils program).
//   - MovedFoldersRound / MovedFilesRound: the round that carries what the
//     user moved since the last one, over 1,000 folders of 10 files: each
//     folder renamed, or one file of each folder moved into the next folder.
//     A child process of this binary makes the tree on both sides, runs the
//     recording round and a quiet one, makes the moves, then times the round
//     (walk started, round; not the state's load and save). With
//     ZT_SYNC_BENCH_BASELINE naming another build of this bench, that build's
//     child runs in turn with this one, each turn starting with the other
//     side; medians of round_ms, and the requests each sent in that round
//     (all, and the PATCHes that move nodes), so both are seen to do the same
//     work. ZT_SYNC_BENCH_PERF_CTL names a perf control FIFO (perf record -D -1
//     --control fifo:...) through which only the timed round is recorded.
// Run: build/ci/bench/zt_sync_round_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../child_output.hpp"
#include "../proc_status.hpp"
#include "bench_round.hpp"
#include "bench_turns.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "net/tarsel.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/round.hpp"
#include "sync/local/safe_fs.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

// ZT_SYNC_BENCH_FOLDERS makes the tree smaller for a quick look.
const int kFolders = [] {
  const char* v = std::getenv("ZT_SYNC_BENCH_FOLDERS");
  return v && *v ? std::atoi(v) : 100;
}();
constexpr int kFilesPerFolder = 1000;
constexpr std::size_t kHashBytes = 64u << 20;
using bench::median;
using bench::ms_since;
using bench::one_round;
using bench::session_for;

// The same tree on both sides; the first round finds every file equal on
// both and records the base without a transfer.
struct Tree {
  fake::FakeTarsel tarsel;
  test::TempDir dir;
  fs::path root;
  std::string remote_id;
  sync::PairConfig config;
  sync::PairState state;
  net::TarselSession session;
  fs::path state_file;
  std::optional<sync::PairStateFile> kept;  // as the pair loop holds it
  bool ready = false;

  Tree() : root(dir.path() / "pair") {
    remote_id = bench::bench_folder(tarsel);
    bench::make_tree_on_both_sides(
        tarsel, remote_id, root, kFolders, kFilesPerFolder, [](int, int f) { return "file-" + std::to_string(f) + ".txt"; },
        [](int d, int f) { return "d" + std::to_string(d) + "/file-" + std::to_string(f) + ".txt\n"; });
    config = sync::PairConfig{root, remote_id, {}, std::nullopt};
    session = session_for(tarsel.base_url());
    bench::backdate_tree(root, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    auto first = one_round(state, config, session);
    if (!first) {
      std::fprintf(stderr, "first round: %s\n", first.error().text().c_str());
      return;
    }
    if (first->uploaded + first->downloaded != 0 || state.entries.size() != kFolders * (kFilesPerFolder + 1u)) {
      std::fprintf(stderr, "first round moved content or missed entries (%zu)\n", state.entries.size());
      return;
    }
    state_file = dir.path() / "state.json";
    kept.emplace(state_file);
    ready = static_cast<bool>(kept->save(std::move(state)));
  }
};

Tree*& tree_ptr() {
  static Tree* t = nullptr;
  return t;
}
Tree& tree() {
  if (!tree_ptr()) tree_ptr() = new Tree();
  return *tree_ptr();
}

std::string find_command(const fs::path& root) {
  return "find '" + root.string() + "' -printf '%p %s %T@ %i\\n' > /dev/null";
}

// The peak resident set of this process so far (VmHWM), in KiB. A process
// started with exec begins afresh, unlike wait4's figure, which also counts
// the copy of the forking parent.
long peak_rss_kib() { return zelvane::bench::proc_status_kib("VmHWM"); }

void BM_NoChangeRound(benchmark::State& st) {
  auto& t = tree();
  if (!t.ready) return st.SkipWithError("set-up failed");
  for (auto _ : st) {
    // As the pair loop does: the walk starts before the state is taken.
    auto scan = sync::LocalScan::start(t.config.root, t.config.rules);
    sync::PairState state = t.kept->load();
    auto r = one_round(state, t.config, t.session, std::move(scan));
    if (!r) return st.SkipWithError(r.error().text().c_str());
    if (r->uploaded + r->downloaded + r->deleted_local + r->deleted_remote + r->moved + r->skipped != 0)
      return st.SkipWithError("the round found work");
    if (!t.kept->save(std::move(state))) return st.SkipWithError("save failed");
  }
  st.counters["files"] = kFolders * kFilesPerFolder;
}

void BM_FindPrintf(benchmark::State& st) {
  auto& t = tree();
  if (!t.ready) return st.SkipWithError("set-up failed");
  const auto cmd = find_command(t.root);
  for (auto _ : st) {
    if (std::system(cmd.c_str()) != 0) return st.SkipWithError("find failed");
  }
  st.counters["files"] = kFolders * kFilesPerFolder;
}

// One child's figures: the first round (state read from the file), then the
// second (the kept state); a baseline build may print only the first, and the
// recording child prints only its one round.
struct ChildFigures {
  double load_ms = 0, round_ms = 0, save_ms = 0, peak_kib = 0, load_peak_kib = 0;
  double warm_load_ms = 0, warm_round_ms = 0, warm_save_ms = 0;
  bool warm = false;
};

// Which rounds the child runs: the first two on the synced tree's state, or
// the recording round of a pair with no state file yet.
enum class ChildRounds { Synced, Recording };

std::optional<ChildFigures> run_child(const std::string& exe, Tree& t, ChildRounds rounds) {
  std::vector<std::string> argv;
  // A profiler's command line in front of the child, words split at spaces.
  if (const char* wrap = std::getenv("ZT_SYNC_BENCH_WRAP")) {
    for (std::string_view rest = wrap; !rest.empty();) {
      const auto space = rest.find(' ');
      if (space != 0) argv.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  const bool recording = rounds == ChildRounds::Recording;
  // The recording child starts without a state file and saves its own, which
  // the next one must not find.
  const fs::path state_file = recording ? t.dir.path() / "recording-state.json" : t.state_file;
  std::error_code ec;
  if (recording) fs::remove(state_file, ec);
  for (std::string arg : {fs::canonical(exe).string(), std::string(recording ? "--recording-child" : "--round-child"),
                          t.root.string(), t.remote_id, state_file.string(), t.tarsel.base_url()}) {
    argv.push_back(std::move(arg));
  }
  const auto out = bench::child_output(argv);
  if (recording) fs::remove(state_file, ec);
  ChildFigures f;
  if (!out) return std::nullopt;
  const int n = std::sscanf(out->c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &f.load_ms, &f.round_ms, &f.save_ms,
                            &f.peak_kib, &f.load_peak_kib, &f.warm_load_ms, &f.warm_round_ms, &f.warm_save_ms);
  if (n != 5 && n != 8) return std::nullopt;
  f.warm = n == 8;
  return f;
}

void put_medians(benchmark::State& st, const std::string& prefix, const std::vector<ChildFigures>& runs) {
  const auto col = [&](auto member) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*member);
    return median(std::move(v));
  };
  st.counters[prefix + "load_ms"] = col(&ChildFigures::load_ms);
  st.counters[prefix + "round_ms"] = col(&ChildFigures::round_ms);
  st.counters[prefix + "save_ms"] = col(&ChildFigures::save_ms);
  st.counters[prefix + "maxrss_MiB"] = col(&ChildFigures::peak_kib) / 1024.0;
  st.counters[prefix + "after_load_MiB"] = col(&ChildFigures::load_peak_kib) / 1024.0;
  if (!runs.empty() && runs.front().warm) {
    st.counters[prefix + "warm_load_ms"] = col(&ChildFigures::warm_load_ms);
    st.counters[prefix + "warm_round_ms"] = col(&ChildFigures::warm_round_ms);
    st.counters[prefix + "warm_save_ms"] = col(&ChildFigures::warm_save_ms);
  }
}

// Runs the children of `rounds` in turns, a baseline build's child (when
// ZT_SYNC_BENCH_BASELINE names one) in turn with this build's, and prints
// their medians. The recording children also print each turn's figures on
// stderr, for the spread.
void children_in_turns(benchmark::State& st, ChildRounds rounds) {
  auto& t = tree();
  if (!t.ready) return st.SkipWithError("set-up failed");
  const char* baseline = std::getenv("ZT_SYNC_BENCH_BASELINE");
  const auto find = find_command(t.root);
  std::vector<ChildFigures> own, base;
  std::vector<double> find_ms;
  const bool with_base = baseline && *baseline;
  const auto tell = [&](std::size_t turn, const char* side, const ChildFigures& f) {
    if (rounds != ChildRounds::Recording) return;
    std::fprintf(stderr, "turn %zu %s: load %.0f ms, round %.0f ms, save %.0f ms, peak %.1f MiB\n", turn + 1, side,
                 f.load_ms, f.round_ms, f.save_ms, f.peak_kib / 1024.0);
  };
  for (auto _ : st) {
    // Three sides a turn, the floor in the same turn so that all see the
    // same load; each turn starts with the next side, so none always runs
    // first (after the last one's page cache and memory) or last.
    const std::size_t turn = find_ms.size();
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t side = (turn + k) % 3;
      if (side == 0 && with_base) {
        auto b = run_child(baseline, t, rounds);
        if (!b) return st.SkipWithError("the baseline's child failed");
        tell(turn, "baseline", *b);
        base.push_back(*b);
      } else if (side == 1) {
        auto f = run_child("/proc/self/exe", t, rounds);
        if (!f) return st.SkipWithError("the round's child failed");
        tell(turn, "this build", *f);
        own.push_back(*f);
      } else if (side == 2) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(find.c_str()) != 0) return st.SkipWithError("find failed");
        find_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    }
  }
  put_medians(st, "", own);
  if (!base.empty()) put_medians(st, "base_", base);
  st.counters["find_ms"] = median(find_ms);
  // Each run's first round (load, round, save) over the find of its turn.
  const auto first_over_find = [&](const std::vector<ChildFigures>& runs) {
    std::vector<double> v;
    for (std::size_t i = 0; i < runs.size() && i < find_ms.size(); ++i)
      v.push_back((runs[i].load_ms + runs[i].round_ms + runs[i].save_ms) / find_ms[i]);
    return median(std::move(v));
  };
  st.counters["first/find"] = first_over_find(own);
  if (!base.empty()) st.counters["base_first/find"] = first_over_find(base);
  // The second round (the kept state) over the same find.
  std::vector<double> later;
  for (std::size_t i = 0; i < own.size() && i < find_ms.size(); ++i)
    if (own[i].warm) later.push_back((own[i].warm_load_ms + own[i].warm_round_ms + own[i].warm_save_ms) / find_ms[i]);
  if (!later.empty()) st.counters["later/find"] = median(std::move(later));
}

// What a freshly started pair loop does for its first two rounds, in a
// process of its own (medians of the runs); a baseline build's child, when
// given, runs in turn with it.
void BM_RoundPeakMemory(benchmark::State& st) { children_in_turns(st, ChildRounds::Synced); }

// The recording round as a freshly started pair loop runs it for a pair with
// no state file yet, over a tree equal on both sides: every file found equal
// and its base recorded, nothing sent. In a process of its own, a baseline
// build's child in turn with it.
void BM_RecordingRoundPeakMemory(benchmark::State& st) { children_in_turns(st, ChildRounds::Recording); }

// The no-change round as the pair loop runs it (walk, state load, round,
// save) while `held` of the files carry names sync cannot carry (renamed to
// Latin-1 names, so each is held), beside the same round with none held:
// the two run in turn on one tree, the files renamed between them (not
// timed), each turn starting with the side the last one ended with.
void BM_NoChangeRoundWithHeld(benchmark::State& st) {
  auto& t = tree();
  if (!t.ready) return st.SkipWithError("set-up failed");
  const auto held = static_cast<std::size_t>(st.range(0));
  if (held > std::size_t(kFolders) * kFilesPerFolder) return st.SkipWithError("tree too small");
  std::vector<std::pair<fs::path, fs::path>> names;  // synced name, Latin-1 name
  for (std::size_t i = 0; i < held; ++i) {
    const fs::path folder = t.root / ("d" + std::to_string(i % kFolders));
    const std::string n = std::to_string(i / kFolders);
    names.emplace_back(folder / ("file-" + n + ".txt"), folder / ("r\xe9sum\xe9-" + n + ".txt"));
  }
  const auto rename_all = [&](bool away) {
    for (const auto& [synced, latin1] : names) fs::rename(away ? synced : latin1, away ? latin1 : synced);
  };
  std::vector<double> with_ms, without_ms;
  const auto timed_round = [&](bool with_held) -> std::optional<std::string> {
    if (with_held) rename_all(true);
    const auto start = std::chrono::steady_clock::now();
    auto scan = sync::LocalScan::start(t.config.root, t.config.rules);
    sync::PairState state = t.kept->load();
    auto r = one_round(state, t.config, t.session, std::move(scan));
    const bool saved = r && t.kept->save(std::move(state));
    const double ms = ms_since(start);
    if (with_held) rename_all(false);
    if (!r) return r.error().text();
    if (!saved) return std::string("save failed");
    if (r->uploaded + r->downloaded + r->deleted_local + r->deleted_remote + r->moved + r->skipped != 0)
      return std::string("the round found work");
    if (r->held != (with_held ? held : 0)) return std::string("the round held another count");
    (with_held ? with_ms : without_ms).push_back(ms);
    return std::nullopt;
  };
  for (auto _ : st) {
    const bool held_first = with_ms.size() % 2 == 1;
    for (const bool side : {held_first, !held_first}) {
      if (auto failed = timed_round(side)) return st.SkipWithError(failed->c_str());
    }
  }
  st.counters["held"] = static_cast<double>(held);
  st.counters["held_ms"] = median(with_ms);
  st.counters["none_held_ms"] = median(without_ms);
  st.counters["held/none"] = median(with_ms) / median(without_ms);
}

// find's own peak, read by a freshly started copy of this binary that runs it.
void BM_FindPeakMemory(benchmark::State& st) {
  auto& t = tree();
  if (!t.ready) return st.SkipWithError("set-up failed");
  double kib = 0;
  for (auto _ : st) {
    const auto out = bench::child_output({"/proc/self/exe", "--peak-of", "/usr/bin/find", t.root.string(), "-printf",
                                   "%p %s %T@ %i\n"});
    if (!out || std::sscanf(out->c_str(), "%lf", &kib) != 1) return st.SkipWithError("find failed");
  }
  st.counters["maxrss_MiB"] = kib / 1024.0;
}

struct BigFile {
  test::TempDir dir;
  fs::path path;
  BigFile() : path(dir.path() / "big.bin") {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t n = 0; n < kHashBytes; n += block.size()) out << block;
  }
};

BigFile*& big_file_ptr() {
  static BigFile* f = nullptr;
  return f;
}
BigFile& big_file() {
  if (!big_file_ptr()) big_file_ptr() = new BigFile();
  return *big_file_ptr();
}

void BM_FileSha256(benchmark::State& st) {
  auto& f = big_file();
  auto root = sync::SafeRoot::open(f.dir.path());
  if (!root) return st.SkipWithError(root.error().text().c_str());
  for (auto _ : st) {
    sync::HashCache cache;  // a fresh round: no cached digest
    auto sha = sync::file_sha256(*root, "big.bin", cache);
    if (!sha) return st.SkipWithError(sha.error().text().c_str());
    benchmark::DoNotOptimize(sha->data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kHashBytes));
}

void BM_OpenSslSha256(benchmark::State& st) {
  auto& f = big_file();
  std::array<unsigned char, 65536> block{};
  for (auto _ : st) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) EVP_DigestUpdate(ctx, block.data(), n);
    std::array<unsigned char, 32> out{};
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kHashBytes));
}

void BM_Sha256sum(benchmark::State& st) {
  auto& f = big_file();
  const std::string cmd = "sha256sum '" + f.path.string() + "' > /dev/null";
  for (auto _ : st) {
    if (std::system(cmd.c_str()) != 0) return st.SkipWithError("sha256sum failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kHashBytes));
}

// What the user did between the synced round and the timed one.
enum class Moves { Folders, Files };
constexpr int kMovedFolders = 1000;
constexpr int kFilesPerMovedFolder = 10;

// One child's timed round: its time, what the server received in it, and
// what the round said it did.
struct MovesFigures {
  double round_ms = 0;
  double requests = 0;
  double patches = 0;
  double moved = 0;
};

std::optional<MovesFigures> run_moves_child(const std::string& exe, Moves moves) {
  const auto out = bench::child_output(
      {fs::canonical(exe).string(), "--moves-child", moves == Moves::Folders ? "folders" : "files"});
  MovesFigures f;
  if (!out || std::sscanf(out->c_str(), "%lf %lf %lf %lf", &f.round_ms, &f.requests, &f.patches, &f.moved) != 4)
    return std::nullopt;
  return f;
}

void moves_in_turns(benchmark::State& st, Moves moves) {
  std::vector<MovesFigures> own, base;
  bench::sides_in_turns(st, [&](const char* exe, bool is_base, std::size_t turn) -> std::optional<std::string> {
    auto f = run_moves_child(exe, moves);
    if (!f) return is_base ? "the baseline's child failed" : "the round's child failed";
    std::fprintf(stderr, "turn %zu %s: round %.0f ms, %.0f requests, %.0f PATCH, %.0f moved\n", turn,
                 is_base ? "baseline" : "this build", f->round_ms, f->requests, f->patches, f->moved);
    (is_base ? base : own).push_back(*f);
    return std::nullopt;
  });
  const auto put = [&](const std::string& prefix, const std::vector<MovesFigures>& runs) {
    bench::put_medians<MovesFigures>(st, prefix, runs,
                                     {{"round_ms", &MovesFigures::round_ms},
                                      {"requests", &MovesFigures::requests},
                                      {"patches", &MovesFigures::patches},
                                      {"moved", &MovesFigures::moved}});
  };
  put("", own);
  if (!base.empty()) {
    put("base_", base);
    st.counters["this/base"] = bench::median_ratio(own, base, &MovesFigures::round_ms);
  }
}

// 1,000 folders of 10 files renamed since the last round: 1,000 moves.
void BM_MovedFoldersRound(benchmark::State& st) { moves_in_turns(st, Moves::Folders); }
// One file of each of the 1,000 folders moved into the next folder: 1,000 moves.
void BM_MovedFilesRound(benchmark::State& st) { moves_in_turns(st, Moves::Files); }

BENCHMARK(BM_NoChangeRound)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NoChangeRoundWithHeld)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_RoundPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecordingRoundPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FindPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond)->Iterations(5);
// The hashing happens in a child process, whose time is no CPU time of ours.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MovedFoldersRound)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_MovedFilesRound)->Unit(benchmark::kMillisecond)->Iterations(7);

// The measured child: what a freshly started pair loop does, round by round
// (walk started, state read, round, save). Either its first two rounds on the
// synced tree's state file, or (`recording`) the one round of a pair with no
// state file yet, which finds every file equal on both sides and records its
// base. Prints "load_ms round_ms save_ms peak_kib peak_after_load_kib", then
// for the second round "warm_load_ms warm_round_ms warm_save_ms".
int pair_loop_child(const std::string& root, const std::string& remote_id, const std::string& state_file,
                    const std::string& url, bool recording) {
  const sync::PairConfig config{root, remote_id, {}, std::nullopt};
  const auto session = session_for(url);
  sync::PairStateFile file{fs::path(state_file)};
  const int rounds = recording ? 1 : 2;
  double ms[2][3] = {};
  long load_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t = std::chrono::steady_clock::now();
    auto scan = sync::LocalScan::start(config.root, config.rules);
    sync::PairState state = file.load();
    ms[round][0] = ms_since(t);
    if (round == 0) load_peak = peak_rss_kib();
    if (state.entries.empty() == !recording) {
      std::fprintf(stderr, recording ? "the state file held bases\n" : "the state file did not load\n");
      return 1;
    }
    t = std::chrono::steady_clock::now();
    auto r = one_round(state, config, session, std::move(scan));
    ms[round][1] = ms_since(t);
    if (!r) {
      std::fprintf(stderr, "round: %s\n", r.error().text().c_str());
      return 1;
    }
    if (r->uploaded + r->downloaded + r->deleted_local + r->deleted_remote + r->moved != 0) return 1;
    if (recording && state.entries.size() != kFolders * (kFilesPerFolder + 1u)) {
      std::fprintf(stderr, "the round recorded %zu bases\n", state.entries.size());
      return 1;
    }
    t = std::chrono::steady_clock::now();
    if (!file.save(std::move(state))) return 1;
    ms[round][2] = ms_since(t);
  }
  if (recording) {
    std::printf("%f %f %f %ld %ld\n", ms[0][0], ms[0][1], ms[0][2], peak_rss_kib(), load_peak);
  } else {
    std::printf("%f %f %f %ld %ld %f %f %f\n", ms[0][0], ms[0][1], ms[0][2], peak_rss_kib(), load_peak, ms[1][0],
                ms[1][1], ms[1][2]);
  }
  return 0;
}

// The measured child of the moves benches: the tree made on both sides and
// synced (the recording round, then a quiet one that reads the feed), the
// moves made, then the timed round. Prints "round_ms requests patches moved".
int moves_child(Moves moves) {
  fake::FakeTarsel tarsel;
  test::TempDir dir;
  const fs::path root = dir.path() / "pair";
  const auto remote_id = bench::bench_folder(tarsel);
  // Names unique in the tree, so a file moved into another folder keeps its own.
  const auto file_name = [](int d, int f) { return "d" + std::to_string(d) + "-" + std::to_string(f) + ".txt"; };
  bench::make_tree_on_both_sides(tarsel, remote_id, root, kMovedFolders, kFilesPerMovedFolder, file_name,
                                 [&](int d, int f) { return "d" + std::to_string(d) + "/" + file_name(d, f) + "\n"; });
  bench::backdate_tree(root, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  const sync::PairConfig config{root, remote_id, {}, std::nullopt};
  const auto session = session_for(tarsel.base_url());
  sync::PairStateFile file{dir.path() / "state.json"};
  constexpr std::size_t kEntries = kMovedFolders * (kFilesPerMovedFolder + 1u);
  if (!bench::sync_until_quiet(file, config, session, kEntries)) return 1;

  for (int d = 0; d < kMovedFolders; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    if (moves == Moves::Folders) {
      fs::rename(folder, root / ("renamed-" + std::to_string(d)));
    } else {
      const fs::path next = root / ("d" + std::to_string((d + 1) % kMovedFolders));
      fs::rename(folder / file_name(d, 0), next / file_name(d, 0));
    }
  }

  sync::PairState state = file.load();
  tarsel.server().clear_journal();
  bench::perf_control("enable\n");
  const auto start = std::chrono::steady_clock::now();
  auto scan = sync::LocalScan::start(config.root, config.rules);
  auto r = one_round(state, config, session, std::move(scan));
  const double ms = ms_since(start);
  bench::perf_control("disable\n");
  if (!r) {
    std::fprintf(stderr, "round: %s\n", r.error().text().c_str());
    return 1;
  }
  if (r->uploaded + r->downloaded + r->deleted_local + r->deleted_remote != 0 || state.entries.size() != kEntries) {
    std::fprintf(stderr, "the round sent content or lost bases (%zu)\n", state.entries.size());
    return 1;
  }
  const auto journal = tarsel.server().journal();
  std::printf("%f %zu %td %u\n", ms, journal.size(), bench::node_moves(journal), r->moved);
  return 0;
}

// Runs a program with its output discarded and prints its max RSS in KiB.
int peak_of(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::printf("%ld\n", ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--round-child")
    return pair_loop_child(argv[2], argv[3], argv[4], argv[5], false);
  if (argc == 6 && std::string(argv[1]) == "--recording-child")
    return pair_loop_child(argv[2], argv[3], argv[4], argv[5], true);
  if (argc >= 3 && std::string(argv[1]) == "--peak-of") return peak_of(argv + 2);
  if (argc == 3 && std::string(argv[1]) == "--moves-child")
    return moves_child(std::string(argv[2]) == "folders" ? Moves::Folders : Moves::Files);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The trees live in temporary folders: remove them.
  delete tree_ptr();
  delete big_file_ptr();
  return 0;
}
