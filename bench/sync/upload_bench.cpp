// The initial upload of 10,000 small files to the fake Vaulto, as the pair
// loop does it, beside the floor it is measured against:
//   - round: the pair loop's first round over a new pair: start the folder's
//     walk, read the state file (none yet), run the round (snapshot, walk,
//     hashing, reconciliation, the uploads), save the state.
//   - plain: a bare libcurl easy handle that reads each file and PUTs it in a
//     loop over one kept-alive connection, to the same server, with the
//     options and headers the client sets (CURLOPT_NOSIGNAL among them).
// With ZT_UPLOAD_BENCH_BASELINE naming another build of this bench, that
// build's round runs in the same turns ("base_" figures), so two versions of
// the program are compared in one run.
//
// Every side runs in a process of its own (a fresh copy of this binary), and
// so does the fake server: a new one for each side of each turn, so that
// every upload meets an empty Vaulto, as a first sync does, and no side pays
// for the nodes of the one before; the server does not share a process (its
// allocator, its caches) with the client, as a real one would not. The
// server's journal gives each side's requests, printed once per side; the
// round must make the same requests in every build.
//
// Each turn starts with the next side, so none always runs first (after the
// other's page cache) or last. Figures are medians over the turns; speed is
// plain_ms / round_ms of the same turn (1.0: as fast as the floor), given as
// the median and the range over the turns; base/round is the baseline's
// time over this build's, turn by turn.
// Run: build/ci/bench/zt_sync_bench [--benchmark_min_time=...]
//      ZT_UPLOAD_BENCH_TURNS=N (default 7)

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../child_output.hpp"
#include "bench_round.hpp"
#include "core/url.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "net/tarsel.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/round.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/state.hpp"
#include "sync/transfer/limiter.hpp"

namespace {

using namespace zelvane;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr std::size_t kFileSize = 2048;
using bench::kToken;
using bench::median;
using bench::ms_since;
constexpr const char* kUserAgent = "zt-bench";  // as bench::session_for's

const int kTurns = [] {
  const char* v = std::getenv("ZT_UPLOAD_BENCH_TURNS");
  return v && *v ? std::max(1, std::atoi(v)) : 7;
}();

std::string file_name(int i) { return "f" + std::to_string(i) + ".txt"; }

// ---- the fake server's process ----

// Serves until its standard input ends. Prints "<base url> <folder id>"; for
// each line "journal" on its input, one line with the requests since the
// last: "<connections> <method> <path>=<count> ..." (ids in paths as "{id}").
int server_child() {
  fake::FakeTarsel tarsel;
  const std::string folder = bench::bench_folder(tarsel);
  std::printf("%s %s\n", tarsel.base_url().c_str(), folder.c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "journal") continue;
    std::set<std::uint64_t> conns;
    std::map<std::string, int> kinds;
    for (const auto& r : tarsel.server().journal()) {
      conns.insert(r.connection);
      std::string path = r.path;
      // Node ids vary from run to run; the kind of request does not.
      if (const auto at = path.find("/nodes/"); at != std::string::npos) {
        const auto end = path.find('/', at + 7);
        path = path.substr(0, at + 7) + "{id}" + (end == std::string::npos ? "" : path.substr(end));
      }
      ++kinds[r.method + " " + path];
    }
    tarsel.server().clear_journal();
    std::string out = std::to_string(conns.size());
    for (const auto& [k, n] : kinds) out += " " + k + "=" + std::to_string(n);
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  return 0;
}

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& exe) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(exe.c_str(), exe.c_str(), "--server-child", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    const auto line = read_line();
    const auto space = line.find(' ');
    if (space == std::string::npos) return;
    url_ = line.substr(0, space);
    folder_ = line.substr(space + 1);
  }
  ~ServerProcess() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return !url_.empty() && !folder_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& folder() const { return folder_; }
  std::string journal() {
    std::fputs("journal\n", to_);
    std::fflush(to_);
    return read_line();
  }

 private:
  std::string read_line() {
    std::string line;
    for (int c; from_ && (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string url_, folder_;
};

// ---- the measured sides, each in a child ----

// The pair loop's first round over a new pair; prints the milliseconds.
int round_child(const std::string& url, const std::string& folder, const std::string& root,
                const std::string& state_path) {
  const auto session = bench::session_for(url);
  const sync::PairConfig config{root, folder, {}, std::nullopt};
  sync::PairStateFile file{fs::path(state_path)};
  const auto start = std::chrono::steady_clock::now();
  auto scan = sync::LocalScan::start(config.root, config.rules);
  sync::PairState state = file.load();
  // The program's limiters, at their default of no limit.
  sync::RoundContext ctx{state,
                         "bench",
                         session,
                         config,
                         std::make_shared<sync::RateLimiter>(),
                         std::make_shared<sync::RateLimiter>(),
                         sync::DeleteDecision::None,
                         core::Lang::En};
  ctx.local_scan = std::move(scan);
  const auto r = sync::run_round(ctx);
  if (!r) {
    std::fprintf(stderr, "round: %s\n", r.error().text().c_str());
    return 1;
  }
  if (r->uploaded != kFiles || !r->errors.empty() || r->skipped != 0) {
    std::fprintf(stderr, "round: %u uploaded, %u skipped, %zu errors\n", r->uploaded, r->skipped, r->errors.size());
    return 1;
  }
  if (!file.save(std::move(state))) return 1;
  std::printf("%f\n", ms_since(start));
  return 0;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Reads and PUTs every file with one easy handle; prints the milliseconds.
int plain_child(const std::string& url, const std::string& folder, const std::string& root) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  // The headers and options the client's upload sets, so the floor does
  // nothing the client is spared (without CURLOPT_NOSIGNAL every transfer
  // sets and restores SIGPIPE's handler).
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
  headers = curl_slist_append(headers, "X-Client: desktop");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  int rc = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles && rc == 0; ++i) {
    std::ifstream in(fs::path(root) / file_name(i), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    const std::string target = url + "/api/v1/vaulto/files?parent=" + folder +
                               "&name=" + core::form_urlencode(file_name(i)) + "&conflict=fail";
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status / 100 != 2) {
      std::fprintf(stderr, "plain libcurl upload failed\n");
      rc = 1;
    }
  }
  const double ms = ms_since(start);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (rc == 0) std::printf("%f\n", ms);
  return rc;
}

// ---- the parent ----

struct Tree {
  test::TempDir dir;
  fs::path root;
  Tree() : root(dir.path() / "pair") {
    fs::create_directories(root);
    for (int i = 0; i < kFiles; ++i) {
      std::string bytes(kFileSize, static_cast<char>('a' + i % 26));
      bytes += std::to_string(i);
      std::ofstream(root / file_name(i), std::ios::binary) << bytes;
    }
    // Older than the round's busy window, so the round takes every file.
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const auto& e : fs::directory_iterator(root)) fs::last_write_time(e.path(), past);
  }
};

Tree*& tree_ptr() {
  static Tree* t = nullptr;
  return t;
}

// One side against a fresh server: its milliseconds and the server's journal.
struct SideRun {
  double ms = 0;
  std::string journal;
};

std::optional<SideRun> run_side(const std::string& exe, const std::string& side, Tree& t) {
  ServerProcess server("/proc/self/exe");
  if (!server.ready()) return std::nullopt;
  const fs::path state = t.dir.path() / "state.json";
  fs::remove(state);
  std::vector<std::string> argv{fs::canonical(exe).string(), "--" + side, server.url(), server.folder(),
                                t.root.string()};
  if (side == "round") argv.push_back(state.string());
  const auto printed = bench::child_output(argv);
  if (!printed) return std::nullopt;
  const std::string& text = *printed;
  SideRun run;
  if (std::sscanf(text.c_str(), "%lf", &run.ms) != 1) return std::nullopt;
  run.journal = server.journal();
  return run;
}

void BM_InitialUpload(benchmark::State& st) {
  if (!tree_ptr()) tree_ptr() = new Tree();
  Tree& t = *tree_ptr();
  const char* baseline = std::getenv("ZT_UPLOAD_BENCH_BASELINE");
  const bool with_base = baseline && *baseline;
  struct Side {
    std::string name, exe, kind;
    std::vector<double> ms;
    std::string journal;
  };
  std::vector<Side> sides{{"round", "/proc/self/exe", "round", {}, {}}, {"plain", "/proc/self/exe", "plain", {}, {}}};
  if (with_base) sides.push_back({"base_round", baseline, "round", {}, {}});
  std::size_t turn = 0;
  for (auto _ : st) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(turn + k) % sides.size()];
      auto run = run_side(side.exe, side.kind, t);
      if (!run) return st.SkipWithError(("the " + side.name + " side failed").c_str());
      side.ms.push_back(run->ms);
      if (side.journal.empty()) side.journal = run->journal;
    }
    ++turn;
  }
  // Each side's speed in each turn, against that turn's floor.
  const auto speeds = [&](const Side& s) {
    std::vector<double> v;
    for (std::size_t i = 0; i < s.ms.size(); ++i) v.push_back(sides[1].ms[i] / s.ms[i]);
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& s : sides) {
    st.counters[s.name + "_ms"] = median(s.ms);
    if (s.kind != "round") continue;
    const auto v = speeds(s);
    const std::string prefix = s.name == "round" ? "" : "base_";
    st.counters[prefix + "speed"] = median(v);
    st.counters[prefix + "speed_min"] = v.front();
    st.counters[prefix + "speed_max"] = v.back();
  }
  // This build's round against the baseline's, turn by turn.
  if (with_base) {
    std::vector<double> gain;
    for (std::size_t i = 0; i < sides[0].ms.size(); ++i) gain.push_back(sides[2].ms[i] / sides[0].ms[i]);
    st.counters["base/round"] = median(std::move(gain));
  }
  for (const auto& s : sides) std::fprintf(stderr, "%s requests (connections, then per kind): %s\n", s.name.c_str(),
                                           s.journal.c_str());
}

BENCHMARK(BM_InitialUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kTurns);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--server-child") return server_child();
  if (argc == 6 && std::string(argv[1]) == "--round") return round_child(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 5 && std::string(argv[1]) == "--plain") return plain_child(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete tree_ptr();
  return 0;
}
