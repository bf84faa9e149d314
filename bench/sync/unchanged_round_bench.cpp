// A round over a tree nothing changed: files of 14-16 bytes in folders of
// 1,000, every file with one time (an unpacked archive), so that on exFAT
// through FUSE and on an overlay stat cannot tell them apart; on the own
// folder (ext4) as the everyday floor. Against the fake Vaulto, one process
// per side and turn:
//   zt_unchanged_round_bench ext4|fuse|overlay [FILES, default 10000]
//   zt_unchanged_round_bench proofs-load|state-load [FILES]   (see below)
// makes the tree on both sides, runs the recording round and saves the state,
// then times what the pair loop does for the first round after a start (the
// kept digests taken from their file, if the build keeps any; the walk
// started; the state file read; the round; the save) and for a later round
// (the kept state taken after a stat; the round; the save), and prints each
// step in ms with the files the rounds opened.
// Turns beside a baseline build (another commit's engine with this source),
// by hand: A B A B ... A machine that cannot mount the kind says so and
// exits 0.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>
#include <optional>
#include <string>

#include "fake_tarsel/fake_tarsel.hpp"
#include "net/http_client.hpp"
#include "net/tarsel.hpp"
#if __has_include("support/mounts.hpp")
#include "support/mounts.hpp"
#define ZT_BENCH_MOUNTS 1
#endif
#include "support/temp_dir.hpp"
#include "sync/engine/round.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"
#if __has_include("sync/local/content_proof.hpp")
#include "sync/local/content_proof.hpp"
#endif

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

constexpr int kFilesPerFolder = 1000;
constexpr const char* kToken = "tok-bench-0123456789abcdef";

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// What the pair loop keeps between rounds, in a build that keeps anything:
// `start`, as a loop just started, takes what the file beside the state
// holds, where the build keeps one, else nothing. The ms that taking cost
// (what the loop before kept is freed first: a started loop has none).
template <class Ctx>
double keep_between_rounds(Ctx& ctx, bool start, const fs::path& file) {
  double ms = 0;
  if constexpr (requires { ctx.proven; }) {
    using Kept = std::remove_pointer_t<decltype(ctx.proven)>;
    static std::unique_ptr<Kept> proven;
    if (start || !proven) {
      proven.reset();
      const auto t = std::chrono::steady_clock::now();
      if constexpr (std::is_constructible_v<Kept, fs::path>) {
        proven = std::make_unique<Kept>(file);
      } else {
        proven = std::make_unique<Kept>();
      }
      ms = ms_since(t);
    }
    ctx.proven = proven.get();
  }
  return ms;
}

// Opens of files below the folders, as the kernel reports them. A thread
// drains the queue while a round runs: the kernel keeps only so many events
// (fs.inotify.max_queued_events) and drops the rest.
class Opens {
 public:
  Opens() : drainer_([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 20);
        drain();
      }
    }) {}
  ~Opens() {
    drainer_.request_stop();
    drainer_.join();
    ::close(fd_);
  }
  void watch(const fs::path& p) { ::inotify_add_watch(fd_, p.c_str(), IN_OPEN); }
  // The opens since the last call; -1 when the kernel dropped some. What
  // was opened before the call is queued already.
  long take() {
    drain();
    std::lock_guard lock(mu_);
    const long n = overflowed_ ? -1 : count_;
    count_ = 0;
    overflowed_ = false;
    return n;
  }

 private:
  void drain() {
    std::lock_guard lock(mu_);
    alignas(inotify_event) char buf[1 << 16];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
        if ((e->mask & (IN_ISDIR | IN_Q_OVERFLOW)) == 0) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  int fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::mutex mu_;
  long count_ = 0;
  bool overflowed_ = false;
  std::jthread drainer_;  // last: stopped before the rest goes
};

// One round as the pair loop runs it, each step timed.
struct Steps {
  double proofs_load = 0, state_load = 0, round = 0, save = 0;
  double total() const { return proofs_load + state_load + round + save; }
};

// `proofs-load N`: what a loop's start pays to take N kept digests from
// their file, alone (median of 21 loads), for a profile of it.
int proofs_load(int files) {
#if __has_include("sync/local/content_proof.hpp")
  test::TempDir dir;
  const auto file = dir.path() / "pair.proven";
  sync::HashCache read;
  const std::int64_t past = std::int64_t{1'700'000'000} * 1'000'000'000;
  for (int i = 0; i < files; ++i) {
    sync::HashedFile h;
    h.sha = "4ba36d6516f38eb57e886b275404550565721291efb97a3bef67dba5c508cfa1";
    h.seen = sync::FileIdentity{16, past + i, 1000u + static_cast<std::uint64_t>(i), true, 0};
    // Stamps as mixed as the walk's: files written within one tick share one.
    std::uint64_t stamp = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i / 100 + 1);
    stamp = (stamp ^ (stamp >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h.change_stamp = (stamp ^ (stamp >> 27)) | 1;
    h.mount = 77;
    read.emplace("f" + std::to_string(i), std::move(h));
  }
  sync::ProvenFiles(file).learn(sync::LocalTree{}, read);
  std::vector<double> ms;
  std::size_t held = 0;
  for (int turn = 0; turn < 21; ++turn) {
    const auto t = std::chrono::steady_clock::now();
    const sync::ProvenFiles loaded(file);
    ms.push_back(ms_since(t));
    held = loaded.size();
  }
  std::ranges::sort(ms);
  std::printf("proofs-load %d: held=%zu median_ms=%.2f (%.2f-%.2f)\n", files, held, ms[ms.size() / 2], ms.front(),
              ms.back());
#else
  std::printf("proofs-load %d: not measured: this build keeps no digests\n", files);
#endif
  return 0;
}

// `state-load N`: what a loop's start pays to read the state of N synced
// files of 1,000 to a folder (median of 21 loads), alone, for a build beside
// another and for a profile.
int state_load(int files) {
  test::TempDir dir;
  const auto file = dir.path() / "pair.json";
  sync::PairState state;
  state.cursor = "cursor-1";
  const std::int64_t past = std::int64_t{1'700'000'000} * 1'000'000'000 + 123'456'789;
  char id[40];
  for (int i = 0; i < files; ++i) {
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", i + 2);
    const std::string folder = "d" + std::to_string(i / kFilesPerFolder);
    const std::string path = folder + "/f" + std::to_string(i % kFilesPerFolder);
    sync::Base b;
    b.id = id;
    b.sha = "4ba36d6516f38eb57e886b275404550565721291efb97a3bef67dba5c508cfa1";
    b.size = 16;
    b.mtime = past;
    state.entries.emplace(path, b);
    sync::RNode n;
    n.id = id;
    n.parent_id = "folder-" + folder;
    n.kind = "file";
    n.name = "f" + std::to_string(i % kFilesPerFolder);
    n.size = 16;
    n.sha256 = b.sha;
    n.role = "editor";
    state.tree.emplace(n.id, n);
  }
  if (!sync::save_pair_state(file, state)) return 2;
  std::vector<double> ms;
  std::size_t entries = 0;
  for (int turn = 0; turn < 21; ++turn) {
    const auto t = std::chrono::steady_clock::now();
    const sync::PairState loaded = sync::load_pair_state(file);
    ms.push_back(ms_since(t));
    entries = loaded.entries.size();
  }
  std::ranges::sort(ms);
  std::printf("state-load %d: entries=%zu median_ms=%.2f (%.2f-%.2f)\n", files, entries, ms[ms.size() / 2],
              ms.front(), ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind_name = argc > 1 ? argv[1] : "fuse";
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (kind_name == "proofs-load") return proofs_load(files);
  if (kind_name == "state-load") return state_load(files);
  const int folders = std::max(1, files / kFilesPerFolder);
  test::TempDir dir;
  fs::path root = dir.path() / "pair";
#ifdef ZT_BENCH_MOUNTS
  std::optional<test::Mount> mount;
  if (kind_name != "ext4") {
    const auto kind = kind_name == "overlay" ? test::Mount::Kind::Overlay : test::Mount::Kind::FuseExfat;
    if (const auto skip = test::Mount::cannot_mount(kind); !skip.empty()) {
      std::printf("%s: not measured: %s\n", kind_name.c_str(), skip.c_str());
      return 0;
    }
    std::string error;
    // An exFAT file takes a cluster of 4 KiB; the image holds the tree twice
    // over (sparse: only what is written costs the disk).
    const std::uintmax_t image = std::max<std::uintmax_t>(test::Mount::kDefaultImageBytes,
                                                          static_cast<std::uintmax_t>(files) * (8u << 10) + (64u << 20));
    auto made = test::Mount::make(kind, dir.path() / "fs", error, image);
    if (!made) {
      std::fprintf(stderr, "mount: %s\n", error.c_str());
      return 2;
    }
    mount.emplace(std::move(*made));
    root = mount->path() / "pair";
  }
#else
  if (kind_name != "ext4") {
    std::printf("%s: not measured: this build mounts nothing\n", kind_name.c_str());
    return 0;
  }
#endif
  fake::FakeTarsel tarsel;
  tarsel.add_account({.id = "u-1", .display_name = "Bench", .org_name = ""});
  tarsel.add_token(kToken, "u-1");
  auto& v = tarsel.vaulto();
  fake::VaultoNode top;
  top.kind = "folder";
  top.name = "Bench";
  top.role = "editor";
  const auto remote_id = v.put_node(top);
  Opens opens;
  const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (int d = 0; d < folders; ++d) {
    const std::string folder = "d" + std::to_string(d);
    const auto fid = v.add_folder(remote_id, folder);
    fs::create_directories(root / folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string name = "f" + std::to_string(f);
      const std::string content = folder + "/" + name + "\n.....";  // 14-16 bytes
      const auto path = root / folder / name;
      std::ofstream(path, std::ios::binary) << content;
      fs::last_write_time(path, past);
      v.add_file(fid, name, content);
    }
    opens.watch(root / folder);
  }
  // A tree nothing changed in: its change times have settled (exFAT keeps
  // 2-second steps) before the recording round, as a user's would have.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(2100));
  net::ClientSettings settings;
  settings.user_agent = "zt-bench";
  settings.proxy = std::string();
  auto client = net::make_http_client(std::move(settings));
  if (!client) return 2;
  const auto session = net::new_tarsel_session(tarsel.base_url(), kToken, *client);
  const sync::PairConfig config{root, remote_id, {}, std::nullopt};
  const fs::path state_path = dir.path() / "state" / "pair.json";
  fs::create_directories(state_path.parent_path());
  std::optional<sync::PairStateFile> state_file;
  // As the pair loop runs a round: `start` for its first one, with the kept
  // digests and the state taken from their files.
  const auto round = [&](bool start) -> Steps {
    Steps s;
    // What the loop before kept goes before the clock starts: a started
    // loop has none to free.
    if (start) state_file.reset();
    if (start) state_file.emplace(state_path);
    sync::PairState state;
    sync::RoundContext ctx{state, "bench", session, config, nullptr, nullptr, sync::DeleteDecision::None,
                           core::Lang::En};
    s.proofs_load = keep_between_rounds(ctx, start, dir.path() / "state" / "pair.proven");
    auto t = std::chrono::steady_clock::now();
    ctx.local_scan = sync::LocalScan::start(config.root, config.rules);
    state = state_file->load();
    s.state_load = ms_since(t);
    t = std::chrono::steady_clock::now();
    auto r = sync::run_round(ctx);
    s.round = ms_since(t);
    if (!r || r->uploaded + r->downloaded != 0) {
      std::fprintf(stderr, "round: %s\n", r ? "moved content" : r.error().text().c_str());
      std::exit(2);
    }
    t = std::chrono::steady_clock::now();
    if (!state_file->save(std::move(state))) {
      std::fprintf(stderr, "save failed\n");
      std::exit(2);
    }
    s.save = ms_since(t);
    return s;
  };
  round(true);  // records every base
  opens.take();
  const Steps first = round(true);
  const long first_opens = opens.take();
  const Steps later = round(false);
  const long later_opens = opens.take();
  std::error_code ec;
  const auto state_bytes = fs::file_size(state_path, ec);
  std::printf(
      "%s %d: first_after_start_ms=%.1f (proofs_load %.1f state_load %.1f round %.1f save %.1f) opened=%ld "
      "later_ms=%.1f (later_round %.1f) opened=%ld state_bytes=%ju\n",
      kind_name.c_str(), folders * kFilesPerFolder, first.total(), first.proofs_load, first.state_load, first.round,
      first.save, first_opens, later.total(), later.round, later_opens, ec ? std::uintmax_t{0} : state_bytes);
  if (const char* keep = std::getenv("ZT_BENCH_KEEP_STATE"); keep && *keep) fs::copy_file(state_path, keep, ec);
  return 0;
}
