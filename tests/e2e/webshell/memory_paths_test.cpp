// What a frame or a window spends in WebKit's memory meets a bound that
// strikes only it, through the real program: a frame of another origin
// flooding in-memory IndexedDB or Blob URLs is refused while the Tarsel page
// goes on storing, fetching with its cookie and uploading; a private window's
// flood clears that window while another secure-browser window's download
// completes; a frame that grows script memory ends its web process and the
// program's processes stay under 5 GiB.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "child_processes.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane::memory_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MiB;
using test::RealProgram;

std::set<pid_t> network_processes(pid_t program) {
  std::set<pid_t> out;
  for (const auto& p : test::children_named(program, "WebKitNetwork")) out.insert(p.pid);
  return out;
}

class MemoryPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    for (auto* s : {&tarsel.server(), &site, &other_site}) {
      s->route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    }
    tarsel.server().route("POST", "/api/v1/secure-browser/check",
                          [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  }
  static std::size_t reports(fake::Server& s, const std::string& what) {
    return s.requests("GET", "/report/" + what).size();
  }

  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
  fake::Server site;
  fake::Server other_site;
};

// The frame floods until its parent says stop (or 4,000 tries), telling the
// parent of each try: 'stored' or 'refused'.
constexpr const char* kFloodCommon = R"JS(
var stop = false, tries = 0;
addEventListener('message', function (e) { if (e.data === 'stop') stop = true; });
function tell(what) { parent.postMessage(what, '*'); }
function again(ms) { if (!stop && ++tries < 4000) setTimeout(flood, ms); }
)JS";

constexpr const char* kIndexedDbFlood = R"JS(
function flood() {
  try {
    var r = indexedDB.open('flood' + tries, 1);
    r.onupgradeneeded = function () { r.result.createObjectStore('s').put(new Uint8Array(8 << 20).fill(1), 1); };
    r.onsuccess = function () { r.result.close(); tell('stored'); again(0); };
    r.onerror = function () { tell('refused'); again(10); };
  } catch (e) { tell('refused'); again(10); }
}
flood();
)JS";

constexpr const char* kBlobUrlFlood = R"JS(
var urls = [];
function flood() {
  try { urls.push(URL.createObjectURL(new Blob([new Uint8Array(16 << 20).fill(1)]))); tell('stored'); }
  catch (e) { tell('refused'); }
  again(10);
}
flood();
)JS";

// The Tarsel page: once the frame has been refused, three rounds of its own
// IndexedDB, a fetch that carries its cookie and a 32 MiB upload of a Blob
// it made; then it stops the frame and reports what the frame stored.
constexpr const char* kTarselPage = R"JS(
document.cookie = 'zt=kept; max-age=86400; path=/';
var stored = 0, started = false;
function report(what) { new Image().src = '/report/' + what; }
addEventListener('message', function (e) {
  if (e.data === 'stored') ++stored;
  if (e.data === 'refused' && !started) { started = true; report('frame-refused'); round(1); }
});
function next(i, what) { report(what); round(i + 1); }
function round(i) {
  if (i > 3) { frames[0].postMessage('stop', '*'); report('done?stored=' + stored); return; }
  var r = indexedDB.open('own', 1);
  r.onupgradeneeded = function () { r.result.createObjectStore('s'); };
  r.onerror = function () { next(i, 'idb-failed'); };
  r.onsuccess = function () {
    var db = r.result, tx = db.transaction('s', 'readwrite');
    tx.objectStore('s').put('v' + i, 'k');
    tx.onabort = function () { next(i, 'idb-failed'); };
    tx.oncomplete = function () {
      var g = db.transaction('s').objectStore('s').get('k');
      g.onerror = function () { next(i, 'idb-failed'); };
      g.onsuccess = function () {
        db.close();
        report(g.result === 'v' + i ? 'idb-ok' : 'idb-failed');
        var body = new Blob([new Uint8Array(32 << 20).fill(i)]);
        fetch('/own?round=' + i).then(function (res) {
          report(res.ok ? 'fetch-ok' : 'fetch-failed');
          return fetch('/upload?round=' + i, { method: 'POST', body: body });
        }).then(function (res) { next(i, res.ok ? 'upload-ok' : 'upload-failed'); },
                function () { next(i, 'net-failed'); });
      };
    };
  };
}
)JS";

struct Flood {
  const char* name;
  const char* script;
  std::size_t most_stored;  // what the frame may store before it is refused
};

const Flood kFloods[] = {
    {"InMemoryIndexedDb", kIndexedDbFlood, 0},
    // 16 MiB each, 256 MiB for the page's frames of other origins.
    {"BlobUrls", kBlobUrlFlood, 16},
};

class FrameFlood : public MemoryPaths, public ::testing::WithParamInterface<Flood> {};

TEST_P(FrameFlood, TheFrameIsRefusedAndTheTarselPageGoesOn) {
  site.route("GET", "/flood.html", [](const fake::Request&) {
    return test::tarsel_page(std::string("<script>") + kFloodCommon + GetParam().script + "</script>");
  });
  auto& server = tarsel.server();
  server.route("GET", "/own", [](const fake::Request& r) {
    return fake::Response::empty(r.header("Cookie").value_or("").find("zt=kept") != std::string::npos ? 204 : 403);
  });
  server.route("POST", "/upload", [](const fake::Request& r) {
    return fake::Response::empty(r.body.size() == 32 * MiB ? 204 : 400);
  });
  const std::string frame = site.base_url() + "/flood.html";
  server.route("GET", "/activity", [frame](const fake::Request&) {
    return test::tarsel_page("<iframe src=\"" + frame + "\"></iframe><script>" + kTarselPage + "</script>");
  });
  RealProgram program(tarsel, test::ProgramSetup{.bus_address = daemon.address()});
  ASSERT_TRUE(test::eventually([&] { return reports(server, "frame-refused") >= 1; }, 120s)) << program.diagnostics();
  const auto network = network_processes(program.app().pid());
  ASSERT_TRUE(test::eventually([&] { return reports(server, "done") >= 1; }, 180s)) << program.diagnostics();

  EXPECT_EQ(reports(server, "idb-ok"), 3u);
  EXPECT_EQ(reports(server, "fetch-ok"), 3u);
  EXPECT_EQ(reports(server, "upload-ok"), 3u);
  const auto done = server.requests("GET", "/report/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_LE(std::stoul(done[0].query_param("stored").value_or("999")), GetParam().most_stored);
  // No network process ended under the page: the ones serving it then serve it still.
  const auto now = network_processes(program.app().pid());
  for (pid_t pid : network) EXPECT_TRUE(now.contains(pid)) << "network process " << pid << " ended";
}

INSTANTIATE_TEST_SUITE_P(Memory, FrameFlood, ::testing::ValuesIn(kFloods),
                         [](const auto& flood) { return std::string(flood.param.name); });

TEST_F(MemoryPaths, APrivateWindowsFloodStrikesThatWindowAndAnotherWindowsDownloadCompletes) {
  constexpr std::uint64_t kSize = 24 * MiB;
  fake::Response attachment;
  attachment.headers = {{"Content-Type", "application/octet-stream"},
                        {"Content-Disposition", "attachment; filename=\"kept.bin\""}};
  attachment.body = std::string(kSize, 'k');
  site.route("GET", "/kept.bin", [attachment](const fake::Request&) { return attachment; });
  // The answer waits until the private window was struck: the request stays
  // open in the secure browser's network process all the while.
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake::Fault held;
  held.held_until = release;
  site.fault("GET", "/kept.bin", held);
  site.route("GET", "/download.html", [](const fake::Request&) {
    return test::tarsel_page("<iframe style=\"display:none\" src=\"/kept.bin\"></iframe>");
  });
  other_site.route("GET", "/hog.html", [](const fake::Request&) { return test::tarsel_page(test::kMemoryHog); });
  const std::string open = "<script>var sb = __SHELL__.core.invoke.bind(null, 'secure_browser_open');"
                           "sb({args: {url: '" + site.base_url() + "/download.html'}});"
                           "sb({args: {url: '" + other_site.base_url() + "/hog.html', dlp: {privateMode: true}}});"
                           "</script>";
  tarsel.server().route("GET", "/activity", [open](const fake::Request&) { return test::tarsel_page(open); });
  fs::path downloads;
  RealProgram program(tarsel, test::ProgramSetup{.signed_in = true,
                                                 .bus_address = daemon.address(),
                                                 .prepare = [&](const fs::path& home) {
                                                   downloads = home / "Downloads";
                                                   fs::create_directories(downloads);
                                                   std::ofstream(home / "config" / "user-dirs.dirs")
                                                       << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                                                 }});
  ASSERT_TRUE(test::eventually([&] { return !site.requests("GET", "/kept.bin").empty(); }, 120s))
      << program.diagnostics();
  // Struck past its bound: its store cleared and its page loaded again.
  ASSERT_TRUE(test::eventually(
      [&] { return other_site.requests("GET", "/hog.html").size() >= 2 || reports(other_site, "done") >= 1; }, 240s))
      << program.diagnostics();
  release->store(true);
  EXPECT_EQ(reports(other_site, "done"), 0u) << "4.8 GiB stored by one private window";

  // One whole file, nothing partial beside it.
  const auto whole = [&] {
    std::size_t files = 0, complete = 0;
    std::error_code ec;
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      ++files;
      if (it->path().extension() != ".wkdownload" && it->file_size(sec) == kSize) ++complete;
    }
    return files == 1 && complete == 1;
  };
  EXPECT_TRUE(test::eventually(whole, 120s)) << program.diagnostics();
  EXPECT_EQ(site.requests("GET", "/kept.bin").size(), 1u);
}

// A frame of another origin in the Tarsel page grows script memory: in
// steps between tasks (WebKit measures between them), or within one task
// (only the program's own watch sees it).
struct Growth {
  const char* name;
  int per_task;  // 64 MiB arrays per task
};

// In steps of 256 MiB: a page WebKit throttles to a task a second still
// reaches the bound within the test's time.
const Growth kGrowths[] = {{"InSteps", 4}, {"WithinOneTask", 48}};

class ScriptGrowth : public MemoryPaths, public ::testing::WithParamInterface<Growth> {};

TEST_P(ScriptGrowth, TheWebProcessEndsAndTheProgramStaysUnderFiveGiB) {
  const std::string grow = "<script>var a = [], n = 0;"
                           "function grow() {"
                           "  for (var i = 0; i < " + std::to_string(GetParam().per_task) + "; ++i) {"
                           "    a.push(new Uint8Array(64 << 20).fill(1)); ++n;"
                           "    if (n % 8 == 0) new Image().src = '/report/grown?mib=' + n * 64;"
                           "  }"
                           "  if (n < 96) setTimeout(grow, 10); else new Image().src = '/report/done';"
                           "}"
                           "setTimeout(grow, 100);</script>";
  site.route("GET", "/grow.html", [grow](const fake::Request&) { return test::tarsel_page(grow); });
  const std::string frame = site.base_url() + "/grow.html";
  tarsel.server().route("GET", "/activity", [frame](const fake::Request&) {
    return test::tarsel_page("<iframe src=\"" + frame + "\"></iframe>");
  });
  RealProgram program(tarsel, test::ProgramSetup{.bus_address = daemon.address()});
  test::PeakWatch peak(program.app().pid());
  ASSERT_TRUE(test::eventually([&] { return !site.requests("GET", "/grow.html").empty(); }, 120s))
      << program.diagnostics();
  // A process of the program that held over 1 GiB is gone: the frame's web
  // process ended once it had grown (a process WebKit ends for its own
  // reasons never held that much).
  pid_t ended = 0;
  const auto one_ended = [&] {
    std::set<pid_t> now;
    for (const auto& p : test::children_of(program.app().pid())) now.insert(p.pid);
    ended = peak.gone_after(std::uint64_t{1} << 30, now);
    return ended != 0;
  };
  ASSERT_TRUE(test::eventually([&] { return one_ended() || reports(site, "done") >= 1; }, 180s))
      << program.diagnostics();
  EXPECT_EQ(reports(site, "done"), 0u) << "6 GiB grown in one web process";
  EXPECT_LT(peak.peak(), std::uint64_t{5} << 30) << (peak.peak() >> 20) << " MiB";
  RecordProperty("peak_pss_mib", std::to_string(peak.peak() >> 20));
  RecordProperty("web_process_peak_pss_mib", std::to_string(peak.peak_of(ended) >> 20));
  // The program goes on.
  EXPECT_FALSE(program.app().wait(2s).has_value()) << program.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Memory, ScriptGrowth, ::testing::ValuesIn(kGrowths),
                         [](const auto& growth) { return std::string(growth.param.name); });

}  // namespace
}  // namespace zelvane::memory_paths
