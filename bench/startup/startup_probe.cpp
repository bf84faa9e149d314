// Start-up against the yardstick: from exec to the fake Tarsel's first
// request for the Tarsel page, for the client (a linked account, its token
// in the user-only file) and for a bare GTK + WebKitGTK window loading the
// same page. The two run in turn, each with fresh home and XDG directories;
// the medians are printed side by side. A figure to read, never a check.
// With an earlier build of the client as a third program, that build runs in
// the same turns, so a change is judged under the same load.
//
//   zt_startup_probe [--runs N] CLIENT BARE_WINDOW [EARLIER_CLIENT]
//
// With --frames N the figure is another: the Tarsel page holds N frames, each
// of another origin (a server of its own), and loads itself again once all
// are loaded; the time from the first load's end to the second's is taken,
// as the page reports both.
//
// Run it under a display and a session bus with an unlocked keyring, as
// bench/startup/run does.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "net/token_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zelvane::test::Child;
using zelvane::test::TempDir;

constexpr const char* kToken = "bench-0123456789abcdefghij";
constexpr const char* kPage = "/activity";

std::map<std::string, std::optional<std::string>> fresh_env(const TempDir& home) {
  const auto root = home.path();
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  return {{"HOME", root.string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"XDG_RUNTIME_DIR", (root / "run").string()},
          {"LANGUAGE", "en"},
          {"NO_AT_BRIDGE", "1"}};
}

// The page of frames: once loaded whole, it reports and loads itself again,
// and reports again.
std::string frames_page(const std::vector<std::unique_ptr<zelvane::fake::Server>>& origins) {
  std::string page =
      "<script>var first = location.search.indexOf('again') < 0;"
      "window.onload = function () { var i = new Image();"
      " if (first) i.onload = i.onerror = function () { location.replace('/activity?again'); };"
      " i.src = '/report/loaded?' + (first ? 'first' : 'again'); };</script>";
  for (const auto& o : origins) page += "<iframe src=\"" + o->base_url() + "/f\"></iframe>";
  return page;
}

// When the page of frames reported its loads, by what it reported.
struct Loads {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> at;
  std::optional<double> between() {
    std::lock_guard lock(mu);
    if (!at.contains("first") || !at.contains("again")) return std::nullopt;
    return std::chrono::duration<double, std::milli>(at["again"] - at["first"]).count();
  }
  // Where the time of the second load went: to its page's request, to the
  // last frame's request, to the report.
  std::string stages() {
    std::lock_guard lock(mu);
    if (!at.contains("page") || !at.contains("frame") || !at.contains("again")) return "";
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    char out[128];
    std::snprintf(out, sizeof out, "page %.0f, frames %.0f, loaded %.0f", ms(at["page"] - at["first"]),
                  ms(at["frame"] - at["page"]), ms(at["again"] - at["frame"]));
    return out;
  }
  void seen(const std::string& what) {
    std::lock_guard lock(mu);
    at[what] = std::chrono::steady_clock::now();
  }
};

// Milliseconds from the exec to the page request, or with `loads` from the
// first load of the page of frames to the second; none when it never came.
std::optional<double> one_run(zelvane::fake::FakeTarsel& tarsel, const std::string& program,
                              const std::vector<std::string>& args, const TempDir& home, Loads* loads = nullptr) {
  tarsel.server().clear_journal();
  if (loads) {
    std::lock_guard lock(loads->mu);
    loads->at.clear();
  }
  const auto t0 = std::chrono::steady_clock::now();
  Child child(program, args, fresh_env(home));
  auto seen = tarsel.server().wait_for_request("GET", kPage, 60s);
  auto t1 = std::chrono::steady_clock::now();
  std::optional<double> frames;
  if (seen && loads) {
    while (!(frames = loads->between()) && std::chrono::steady_clock::now() - t0 < 120s)
      std::this_thread::sleep_for(5ms);
  }
  child.signal(SIGTERM);
  if (!child.wait(10s)) {
    child.signal(SIGKILL);
    child.wait(10s);
  }
  if (!seen) return std::nullopt;
  if (loads && frames) std::printf("  %s: %s\n", program.c_str(), loads->stages().c_str());
  if (loads) return frames;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int frames = 0;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--frames" && i + 1 < argc) {
      frames = std::max(0, std::atoi(argv[++i]));
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 && positional.size() != 3) {
    std::fprintf(stderr, "usage: zt_startup_probe [--runs N] [--frames N] CLIENT BARE_WINDOW [EARLIER_CLIENT]\n");
    return 2;
  }
  const std::string client = positional[0], bare = positional[1];
  const std::optional<std::string> earlier =
      positional.size() == 3 ? std::optional<std::string>(positional[2]) : std::nullopt;

  zelvane::fake::FakeTarsel tarsel;
  tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = "Acme"});
  tarsel.add_token(kToken, "u-1");
  const std::string server = tarsel.base_url();
  std::vector<std::unique_ptr<zelvane::fake::Server>> origins;
  Loads loads_seen;
  Loads* loads = nullptr;
  if (frames > 0) {
    for (int i = 0; i < frames; ++i) {
      origins.push_back(std::make_unique<zelvane::fake::Server>());
      origins.back()->route("GET", "/f", [&loads_seen](const zelvane::fake::Request&) {
        loads_seen.seen("frame");
        return zelvane::fake::Response::html("<p>a frame of another origin</p>");
      });
    }
    const std::string page = frames_page(origins);
    tarsel.server().route("GET", kPage, [page, &loads_seen](const zelvane::fake::Request& r) {
      if (r.query == "again") loads_seen.seen("page");
      return zelvane::fake::with_no_store(zelvane::fake::Response::html(page));
    });
    tarsel.server().route("GET", "/report/loaded", [&loads_seen](const zelvane::fake::Request& r) {
      std::lock_guard lock(loads_seen.mu);
      loads_seen.at.emplace(r.query, std::chrono::steady_clock::now());
      return zelvane::fake::Response::empty(204);
    });
    loads = &loads_seen;
  }

  // A linked account with its token in the user-only file, in a fresh home.
  auto client_run = [&](const std::string& program) -> std::optional<double> {
    TempDir client_home;
    const auto config = client_home.path() / "config" / "com.zelvane.tarsel";
    std::filesystem::create_directories(config);
    zelvane::core::Settings s;
    s.server = server;
    s.accounts.push_back(zelvane::core::Account{server, "u-1", "Ada", "Acme"});
    if (!zelvane::core::write_atomic(config / "settings.json", zelvane::core::write_settings(s), false))
      return std::nullopt;
    zelvane::net::KeyringTokenStore store(config, nullptr);
    if (!store.set_token(server, kToken)) return std::nullopt;
    return one_run(tarsel, program, {}, client_home, loads);
  };

  std::vector<double> a, b, c;
  for (int i = 0; i <= runs; ++i) {  // the first turn warms the caches and is not counted
    std::optional<double> ta, tb, tc;
    // The sides take turns at going first, so none always meets the machine
    // as the one before left it.
    std::vector<std::function<void()>> sides{[&] { ta = client_run(client); },
                                             [&] {
                                               TempDir bare_home;
                                               tb = one_run(tarsel, bare, {server + kPage}, bare_home, loads);
                                             }};
    if (earlier) sides.push_back([&] { tc = client_run(*earlier); });
    std::rotate(sides.begin(), sides.begin() + i % static_cast<int>(sides.size()), sides.end());
    for (auto& side : sides) side();
    if (!ta || !tb || (earlier && !tc)) {
      std::fprintf(stderr, "run %d: %s never asked for the page\n", i,
                   !ta ? "the client" : !tb ? "the bare window" : "the earlier client");
      return 1;
    }
    std::printf("run %d%s: client %.0f ms, bare window %.0f ms", i, i == 0 ? " (warm-up)" : "", *ta, *tb);
    if (tc) std::printf(", earlier client %.0f ms", *tc);
    std::printf("\n");
    if (i == 0) continue;
    a.push_back(*ta);
    b.push_back(*tb);
    if (tc) c.push_back(*tc);
  }
  const double ma = median(a), mb = median(b);
  std::printf("median of %d: client %.0f ms | bare window %.0f ms | ratio %.2f\n", runs, ma, mb, ma / mb);
  if (earlier) {
    const double mc = median(c);
    std::printf("median of %d: earlier client %.0f ms | bare window %.0f ms | ratio %.2f\n", runs, mc, mb, mc / mb);
  }
  return 0;
}
