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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../child_output.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "net/http_client.hpp"
#include "net/tarsel.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "bench_round.hpp"
#include "sync/engine/round.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 100;
using bench::kToken;
using bench::one_round;
using bench::session_for;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The measured child, in the folder `root` (a fresh mount).
int downloads_child(const fs::path& root) {
  fake::FakeTarsel tarsel;
  tarsel.add_account({.id = "u-1", .display_name = "Bench", .org_name = ""});
  tarsel.add_token(kToken, "u-1");
  test::TempDir dir;
  auto& v = tarsel.vaulto();
  fake::VaultoNode top;
  top.kind = "folder";
  top.name = "Bench";
  top.role = "editor";
  const auto remote_id = v.put_node(top);
  std::vector<std::string> ids;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = "d" + std::to_string(d);
    const auto fid = v.add_folder(remote_id, folder);
    fs::create_directories(root / folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string name = "f" + std::to_string(f) + ".txt";
      const std::string content = "content " + std::to_string(d * kFilesPerFolder + f);  // 9-11 bytes
      std::ofstream(root / folder / name, std::ios::binary) << content << "\n....";
      ids.push_back(v.add_file(fid, name, content + "\n...."));
    }
  }
  // Older than the busy window, so the first round takes every file; one
  // time for all, as an unpacked archive has.
  const auto past = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::minutes(5);
  for (const auto& e : fs::recursive_directory_iterator(root)) fs::last_write_time(e.path(), past);
  const sync::PairConfig config{root, remote_id, {}, std::nullopt};
  const auto session = session_for(tarsel.base_url());
  sync::PairStateFile file{dir.path() / "state.json"};
  const std::size_t entries = kFolders * (kFilesPerFolder + 1u);
  // Until every file has its base (a busy machine may leave some to the
  // next round) and a round finds nothing to do.
  for (int round = 0, quiet = 0; quiet < 2; ++round) {
    sync::PairState state = file.load();
    auto r = one_round(state, config, session);
    if (!r || r->uploaded + r->downloaded + r->deleted_local + r->deleted_remote + r->moved != 0 || round > 20) {
      std::fprintf(stderr, "set-up round %d did work or failed (%s, %zu entries)\n", round,
                   r ? "did work" : r.error().text().c_str(), state.entries.size());
      return 1;
    }
    if (round == 0 && state.entries.size() != entries) {
      std::fprintf(stderr, "set-up round 0: %zu entries, %u skipped, %zu errors%s%s\n", state.entries.size(), r->skipped,
                   r->errors.size(), r->errors.empty() ? "" : ", first: ", r->errors.empty() ? "" : r->errors[0].c_str());
    }
    quiet = state.entries.size() == entries ? quiet + 1 : 0;
    if (!file.save(std::move(state))) return 1;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) v.set_content(ids[i], "server edit " + std::to_string(i));

  sync::PairState state = file.load();
  const auto start = std::chrono::steady_clock::now();
  auto scan = sync::LocalScan::start(config.root, config.rules);
  auto r = one_round(state, config, session, std::move(scan));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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
  const char* baseline = std::getenv("ZT_SYNC_BENCH_BASELINE");
  const bool with_base = baseline && *baseline;
  std::vector<double> own, base, ratio;
  std::size_t turn = 0;
  for (auto _ : st) {
    ++turn;
    const bool base_first = with_base && turn % 2 == 1;
    double figures[2] = {0, 0};
    for (const bool is_base : {base_first, !base_first}) {
      if (is_base && !with_base) continue;
      // A child whose set-up a busy machine spoils (FUSE numbers files anew
      // when the kernel drops them) tries again on a fresh mount.
      std::optional<std::string> out;
      for (int attempt = 0; attempt < 4 && !out; ++attempt) {
        test::TempDir work;
        std::string error;
        auto mount = test::Mount::make(test::Mount::Kind::FuseExfat, work.path(), error);
        if (!mount) return st.SkipWithError(("mount: " + error).c_str());
        out = bench::child_output(
            {fs::canonical(is_base ? baseline : "/proc/self/exe").string(), "--downloads-child", mount->path().string()});
      }
      double ms = 0;
      unsigned downloaded = 0;
      if (!out || std::sscanf(out->c_str(), "%lf %u", &ms, &downloaded) != 2) {
        return st.SkipWithError(is_base ? "the baseline's child failed" : "the round's child failed");
      }
      std::fprintf(stderr, "turn %zu %s: round %.0f ms, %u downloaded\n", turn, is_base ? "baseline" : "this build", ms,
                   downloaded);
      (is_base ? base : own).push_back(ms);
      figures[is_base ? 1 : 0] = ms;
    }
    if (with_base) ratio.push_back(figures[0] / figures[1]);
  }
  st.counters["round_ms"] = median(own);
  if (with_base) {
    st.counters["base_round_ms"] = median(base);
    st.counters["this/base"] = median(ratio);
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
