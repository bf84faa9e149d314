// A round over a tree nothing changed, where stat cannot tell files apart:
// 10,000 files of 14-16 bytes in 10 folders, every file with one time (an
// unpacked archive), on exFAT through FUSE and on an overlay, against the
// fake Vaulto. One process per side and turn:
//   zt_unchanged_round_bench fuse|overlay
// makes the tree on both sides, runs the recording round, then times the
// next round (the first after a start: what the build keeps beside the
// state, if anything, taken anew) and the one after (a later round), and
// prints both in ms with the files the rounds opened.
// Turns beside a baseline build, by hand: A B A B ... A machine that cannot
// mount the kind says so and exits 0.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
#include <optional>
#include <string>

#include "bench_round.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "net/tarsel.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/round.hpp"
#include "sync/pair/state.hpp"
#if __has_include("sync/local/content_proof.hpp")
#include "sync/local/content_proof.hpp"
#endif

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 1000;

// What the pair loop keeps between rounds, in a build that keeps anything:
// `start`, as a loop just started, takes what the file beside the state
// holds, where the build keeps one, else nothing.
template <class Ctx>
void keep_between_rounds(Ctx& ctx, bool start, const fs::path& file) {
  if constexpr (requires { ctx.proven; }) {
    using Kept = std::remove_pointer_t<decltype(ctx.proven)>;
    static std::unique_ptr<Kept> proven;
    if (start || !proven) {
      if constexpr (std::is_constructible_v<Kept, fs::path>) {
        proven = std::make_unique<Kept>(file);
      } else {
        proven = std::make_unique<Kept>();
      }
    }
    ctx.proven = proven.get();
  }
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

}  // namespace

int main(int argc, char** argv) {
  const std::string kind_name = argc > 1 ? argv[1] : "fuse";
  const auto kind = kind_name == "overlay" ? test::Mount::Kind::Overlay : test::Mount::Kind::FuseExfat;
  if (const auto skip = test::Mount::cannot_mount(kind); !skip.empty()) {
    std::printf("%s: not measured: %s\n", kind_name.c_str(), skip.c_str());
    return 0;
  }
  test::TempDir dir;
  std::string error;
  auto mount = test::Mount::make(kind, dir.path() / "fs", error);
  if (!mount) {
    std::fprintf(stderr, "mount: %s\n", error.c_str());
    return 2;
  }
  fake::FakeTarsel tarsel;
  const auto remote_id = bench::bench_folder(tarsel);
  auto& v = tarsel.vaulto();
  const fs::path root = mount->path() / "pair";
  Opens opens;
  const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (int d = 0; d < kFolders; ++d) {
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
  const auto session = bench::session_for(tarsel.base_url());
  const sync::PairConfig config{root, remote_id, {}, std::nullopt};
  sync::PairState state;
  double load_ms = 0;  // of the last round, what taking the kept digests cost
  const auto round = [&](bool fresh) -> double {
    sync::RoundContext ctx{state, "bench", session, config, nullptr, nullptr, sync::DeleteDecision::None,
                           core::Lang::En};
    // Timed with the round: a loop just started takes the file first.
    const auto start = std::chrono::steady_clock::now();
    keep_between_rounds(ctx, fresh, dir.path() / "state" / "pair.proven");
    const auto taken = std::chrono::steady_clock::now();
    auto r = sync::run_round(ctx);
    const double ms = bench::ms_since(start);
    load_ms = std::chrono::duration<double, std::milli>(taken - start).count();
    if (!r || r->uploaded + r->downloaded != 0) {
      std::fprintf(stderr, "round: %s\n", r ? "moved content" : r.error().text().c_str());
      std::exit(2);
    }
    return ms;
  };
  round(true);  // records every base
  opens.take();
  const double first = round(true);
  const double first_load = load_ms;
  const long first_opens = opens.take();
  const double later = round(false);
  const long later_opens = opens.take();
  std::printf("%s: first_after_start_ms=%.1f (load %.1f) opened=%ld later_ms=%.1f opened=%ld\n", kind_name.c_str(),
              first, first_load, first_opens, later, later_opens);
  return 0;
}
