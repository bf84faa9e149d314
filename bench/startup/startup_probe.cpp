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
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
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

// Milliseconds from the exec to the page request; none when it never came.
std::optional<double> one_run(zelvane::fake::FakeTarsel& tarsel, const std::string& program,
                              const std::vector<std::string>& args, const TempDir& home) {
  tarsel.server().clear_journal();
  const auto t0 = std::chrono::steady_clock::now();
  Child child(program, args, fresh_env(home));
  auto seen = tarsel.server().wait_for_request("GET", kPage, 60s);
  const auto t1 = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  if (!child.wait(10s)) {
    child.signal(SIGKILL);
    child.wait(10s);
  }
  if (!seen) return std::nullopt;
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
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 && positional.size() != 3) {
    std::fprintf(stderr, "usage: zt_startup_probe [--runs N] CLIENT BARE_WINDOW [EARLIER_CLIENT]\n");
    return 2;
  }
  const std::string client = positional[0], bare = positional[1];
  const std::optional<std::string> earlier =
      positional.size() == 3 ? std::optional<std::string>(positional[2]) : std::nullopt;

  zelvane::fake::FakeTarsel tarsel;
  tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = "Acme"});
  tarsel.add_token(kToken, "u-1");
  const std::string server = tarsel.base_url();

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
    return one_run(tarsel, program, {}, client_home);
  };

  std::vector<double> a, b, c;
  for (int i = 0; i <= runs; ++i) {  // the first turn warms the caches and is not counted
    std::optional<double> ta, tb, tc;
    // The sides take turns at going first, so none always meets the machine
    // as the one before left it.
    std::vector<std::function<void()>> sides{[&] { ta = client_run(client); },
                                             [&] {
                                               TempDir bare_home;
                                               tb = one_run(tarsel, bare, {server + kPage}, bare_home);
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
