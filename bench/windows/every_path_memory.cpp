// The real program against a Tarsel page that takes every path to a window it
// has without a click, all at once, four times a second, and closes none:
// extra windows (open_window, a resource address in the top window, a
// compose deep link, window.open), secure-browser windows, call windows, the
// update, consent and file dialogs, the share panel, the main window brought
// forward, and window.print(). Every second: the proportional set size
// summed over the program and all its descendants (web and network
// processes), the program's windows and its print dialogs.
//
// A page whose print dialog is open waits for it, its timers too. So every
// window the main window's page opens (Tarsel or secure-browser) prints on
// load and asks again four times a second until a dialog opens, while the
// main window's page asks for windows and joins the printing only after
// kPrintAfter, once the windows have had time to come.
//
// add_account is left out: its only effect is to load the connect page in
// the main window, which takes that window off the Tarsel page for good (its
// asking and its print dialog end) and adds no window.
//
// Run under scripts/test-env (the program gets a display of its own):
//   build/ci/bench/zt_every_path_memory [seconds]      (180 by default)

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelvane;

// The GTK print dialog's title under LANGUAGE=en.
constexpr const char* kPrintTitle = "Print";

constexpr auto kPrintAfter = 120s;

// The main window's page asks on load and four times a second; from
// PRINT_FROM (a time since the epoch, which holds across the reloads a
// resource address let through brings) it prints at the end of each round.
// Every other page only prints.
constexpr const char* kTarselPage = R"JS(
var main = location.pathname === '/activity' && !/[?&]w=/.test(location.search);
var uid = String(Math.random()).slice(2, 10), n = 0, tops = 0;
function call(name, args) {
  try { __SHELL__.core.invoke(name, args).catch(function () {}); } catch (e) {}
}
// The paths share one pace, which gives its turn to the first ask after it
// is due: each round starts one path further on, so that every path gets
// turns rather than the first in the list all of them.
var paths = [
  function (k) { call('open_window', {path: '/activity?w=' + k}); },
  function (k) { call('secure_browser_open', {args: {url: SITE + '/page?n=' + k, dlp: {}}}); },
  function (k) {
    call('show_call_window', {info: {callId: 'c' + k, caller: 'Caller', video: false, waiting: false,
                                     labels: {incoming: 'Incoming'}}});
  },
  function (k) { call('check_update', {}); },
  function (k) { call('control_begin', {controller: 'p-' + k, name: 'Pat', kind: 'request', width: 1280, height: 1024}); },
  function (k) { call('share_panel_open', {payload: {state: {}, labels: {title: 'Sharing'}}}); },
  function (k) { call('pick_folder', {}); },
  function (k) { call('switch_account', {server: SERVER}); },
  function (k) { try { window.open('/branding/open-' + k); } catch (e) {} },
  // One top-window address a round: a later one would replace it.
  function (k) {
    location.href = tops++ % 2 ? '/branding/nav-' + k : 'zelvanetarsel://mail/compose?window=1&subject=' + k;
  }
];
function ask() {
  var k = uid + '-' + n;
  for (var i = 0; i < paths.length; i++) paths[(n + i) % paths.length](k);
  n++;
}
function round() {
  if (main) ask();
  if (!main || Date.now() >= PRINT_FROM) window.print();
}
round();
setInterval(round, 250);
)JS";

constexpr const char* kSitePage = R"JS(
window.print();
setInterval(function () { window.print(); }, 250);
)JS";

fake::Response page(const std::string& title, const std::string& script) {
  return fake::with_no_store(fake::Response::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                                                  "</title></head><body><p>" + title + "</p><script>" + script +
                                                  "</script></body></html>"));
}

// Each process's parent, read from /proc/<pid>/stat.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid) out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  ::closedir(dir);
  return out;
}

// The process and all its descendants.
std::vector<pid_t> tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, ppid] : parents()) children.emplace(ppid, pid);
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto [from, to] = children.equal_range(out[i]);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
  }
  return out;
}

long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return 0;  // gone, or not ours to read
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Sample {
  long t = 0;  // seconds since the program started
  long pss = 0;  // KiB
  std::size_t processes = 0;
  std::size_t windows = 0;  // print dialogs apart
  std::size_t prints = 0;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double gb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e9; }

std::size_t count_get(const fake::Server& server, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : server.journal()) n += r.method == "GET" && r.path.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 180;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "run under scripts/test-env\n");
    return 2;
  }

  fake::FakeTarsel tarsel;
  fake::Server site;  // the secure-browser windows' site: another origin than the Tarsel's
  const auto print_from = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + kPrintAfter).time_since_epoch())
                              .count();
  const std::string script = "var SITE = '" + site.base_url() + "', SERVER = '" + tarsel.base_url() +
                             "', PRINT_FROM = " + std::to_string(print_from) + ";\n" + kTarselPage;
  for (const char* path : {"/activity", "/mail", "/branding/**"}) {
    tarsel.server().route("GET", path, [script](const fake::Request&) { return page("Tarsel", script); });
  }
  tarsel.server().route("POST", "/api/v1/secure-browser/check",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  site.route("GET", "/page", [](const fake::Request&) { return page("site", kSitePage); });

  const std::string load_before = loadavg();
  const auto started = std::chrono::steady_clock::now();
  test::RealProgram p(tarsel, {.signed_in = true});
  const pid_t app = p.app().pid();
  std::printf("every path at once for %ld s, the main window printing too from %ld s; load average %s\n", seconds,
              static_cast<long>(kPrintAfter.count()), load_before.c_str());

  std::vector<Sample> samples;
  std::map<std::string, std::size_t> titles;
  std::size_t output_bytes = 0;
  for (long t = 1; t <= seconds; ++t) {
    std::this_thread::sleep_until(started + std::chrono::seconds(t));
    Sample s{.t = t};
    const auto procs = tree(app);
    s.processes = procs.size();
    for (const pid_t pid : procs) s.pss += pss_kib(pid);
    try {
      titles.clear();
      for (const auto& w : test::visible_windows(p.display(), app)) {
        ++titles[w.name];
        (w.name == kPrintTitle ? s.prints : s.windows)++;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "t=%ld s: windows not read: %s\n", t, e.what());
    }
    // Read what the program writes, so that its pipe never fills.
    output_bytes = p.app().output().size();
    samples.push_back(s);
    if (t % 10 == 0 || t == 1) {
      std::printf("t=%4ld s  windows %3zu  print dialogs %3zu  processes %3zu  PSS %7.0f MiB\n", s.t, s.windows,
                  s.prints, s.processes, mib(s.pss));
      std::fflush(stdout);
    }
  }

  const auto peak = std::max_element(samples.begin(), samples.end(),
                                     [](const Sample& a, const Sample& b) { return a.pss < b.pss; });
  long last_growth = 0;
  std::size_t most = 0;
  for (const auto& s : samples) {
    if (s.windows > most) {
      most = s.windows;
      last_growth = s.t;
    }
  }
  const Sample& end = samples.back();
  std::printf("\npeak PSS %.0f MiB (%.2f GB) at t=%ld s, %zu processes; at the end %.0f MiB (%.2f GB)\n",
              mib(peak->pss), gb(peak->pss), peak->t, peak->processes, mib(end.pss), gb(end.pss));
  std::printf("windows: most %zu, reached at t=%ld s (no more after); %zu at the end\n", most, last_growth,
              end.windows);
  std::printf("print dialogs at the end: %zu (at most one per Tarsel or secure-browser window)\n", end.prints);
  std::printf("windows by title at the end:\n");
  for (const auto& [title, n] : titles) std::printf("  %3zu  %s\n", n, title.c_str());
  std::printf("loads: Tarsel page %zu, resource by navigation %zu, by window.open %zu, compose %zu, "
              "secure-browser site %zu\n",
              count_get(tarsel.server(), "/activity"), count_get(tarsel.server(), "/branding/nav-"),
              count_get(tarsel.server(), "/branding/open-"), count_get(tarsel.server(), "/mail"),
              count_get(site, "/page"));
  std::printf("load average before %s, after %s; the program wrote %zu bytes of output\n", load_before.c_str(),
              loadavg().c_str(), output_bytes);
  return 0;
}
