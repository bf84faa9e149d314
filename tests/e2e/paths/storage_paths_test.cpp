// What pages leave on the disk and in memory, through the real program: a
// page that stores Blobs in a loop meets the storage bound, and nothing of WebKit's temporary files outlives the run;
// stores WebKit would keep in memory are refused to third-party frames and
// held per private window while the Tarsel page goes on; many tiny Blobs
// are counted by their files; an origin past its bound is cleared without its
// neighbour on the same host; a download that never ends stops above the
// free-space floor, leaves no partial file and tells the user.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/free_space.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "child_processes.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"
#include "webshell/storage_bound.hpp"
#include "webshell/web_memory.hpp"

namespace zelvane::storage_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MiB;
using test::RealProgram;

// 300 tries of a 4 MiB Blob into IndexedDB (1200 MiB), each reported; a
// failed one (a quota error, the store cleared under it, or held) opens the
// database again and goes on; a failed open counts as a try. With
// UNTIL_REFUSED it goes on past 300 until an open was refused (at most 1200
// tries): on a loaded machine its quick reopen may land before the hold does,
// clearing after clearing. When done it goes to NEXT, if set.
constexpr const char* kHog = R"HTML(<script>
var tries = 0, db = null, refused = false;
function report(what) { new Image().src = '/report/' + what + '?n=' + tries; }
function open() {
  var r = indexedDB.open('hog', 1);
  r.onupgradeneeded = function () { r.result.createObjectStore('s'); };
  r.onsuccess = function () { db = r.result; db.onversionchange = function () { db.close(); }; put(); };
  r.onerror = function () { ++tries; refused = true; report('failed'); report('refused'); setTimeout(open, 50); };
}
function put() {
  if (tries >= 300 && (!window.UNTIL_REFUSED || refused || tries >= 1200)) { report('done'); if (window.NEXT) location = NEXT; return; }
  ++tries;
  var tx;
  try {
    tx = db.transaction('s', 'readwrite');
    tx.objectStore('s').put(new Blob([new Uint8Array(4 << 20).fill(tries & 255)]), tries);
  } catch (e) { report('failed'); setTimeout(open, 50); return; }
  tx.oncomplete = function () { if (tries % 25 == 0) report('stored'); put(); };
  tx.onabort = tx.onerror = function () { report('failed'); setTimeout(open, 50); };
}
open();
</script>)HTML";

bool empty_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) || !fs::exists(dir, ec);
}

class StoragePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  }
  std::size_t reports(const std::string& what) { return tarsel.server().requests("GET", "/report/" + what).size(); }

  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
};

// Where the Blobs go depends on who stores them: the Tarsel page's in its
// web data, a secure-browser site's in its data folder. (A frame of another
// origin is refused IndexedDB: memory_paths_test.cpp.)
enum class HogAt { TarselPage, SecureBrowserSite };
struct Hog {
  const char* name;
  HogAt at;
  std::uint64_t data_bound;  // what its web data may keep once weighed
};

const Hog kHogs[] = {
    {"TarselPage", HogAt::TarselPage, 512 * MiB},
    {"SecureBrowserSite", HogAt::SecureBrowserSite, 256 * MiB},
};

class BlobHog : public StoragePaths, public ::testing::WithParamInterface<Hog> {};

TEST_P(BlobHog, StoresMeetTheBoundAndNoTemporaryFileOutlivesTheRun) {
  const HogAt at = GetParam().at;
  fake::Server site;
  fake::Server& hog_server = at == HogAt::SecureBrowserSite ? site : tarsel.server();
  hog_server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  hog_server.route("GET", "/hog.html", [](const fake::Request&) { return test::tarsel_page(kHog); });
  tarsel.server().route("POST", "/api/v1/secure-browser/check",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  const std::string open_site = "<script>__SHELL__.core.invoke('secure_browser_open', {args: {url: '" +
                                site.base_url() + "/hog.html'}});</script>";
  tarsel.server().route("GET", "/activity", [at, open_site](const fake::Request&) {
    switch (at) {
      case HogAt::TarselPage:
        return test::tarsel_page(kHog);
      case HogAt::SecureBrowserSite:
        return test::tarsel_page(open_site);
    }
    return test::tarsel_page("");
  });
  auto program = std::make_unique<RealProgram>(
      tarsel, test::ProgramSetup{.signed_in = at == HogAt::SecureBrowserSite, .bus_address = daemon.address()});
  const fs::path home = program->home();
  const fs::path secure = program->data_dir() / "secure-browser";
  const fs::path data = at == HogAt::SecureBrowserSite ? secure : home / "data" / "zelvane-tarsel";
  const fs::path cache = at == HogAt::SecureBrowserSite ? secure / "cache" : home / "cache" / "zelvane-tarsel";
  const fs::path web_tmp = home / "cache" / "zelvane-tarsel" / "web-tmp";
  const auto reports = [&](const std::string& what) { return hog_server.requests("GET", "/report/" + what).size(); };

  ASSERT_TRUE(test::eventually([&] { return reports("stored") >= 1; }, 120s)) << program->diagnostics();
  ASSERT_TRUE(test::eventually([&] { return reports("done") >= 1; }, 300s))
      << "stored " << reports("stored") << ", failed " << reports("failed") << "\n"
      << program->diagnostics();
  // 1200 MiB went in; once the program has weighed them, what stays is
  // within the bounds.
  std::uint64_t held = 0;
  std::uint64_t temp = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        held = at == HogAt::SecureBrowserSite ? test::tree_bytes(data)
                                              : test::tree_bytes(data) + test::tree_bytes(cache, web_tmp);
        temp = test::tree_bytes(web_tmp);
        return held <= GetParam().data_bound + 16 * MiB && temp <= 512 * MiB + 16 * MiB;
      },
      30s))
      << (held >> 20) << " MiB in web data, " << (temp >> 20) << " MiB in temporary files; stored "
      << reports("stored") << ", failed " << reports("failed");
  // The program's temporary files are its own, not the shared folder's.
  EXPECT_TRUE(empty_dir(home / "tmp"));

  program.reset();
  std::error_code ec;
  for (fs::directory_iterator it(web_tmp, ec), end; !ec && it != end; it.increment(ec)) {
    ADD_FAILURE() << "left after quit: " << it->path();
  }
  EXPECT_TRUE(empty_dir(home / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(Storage, BlobHog, ::testing::ValuesIn(kHogs),
                         [](const auto& hog) { return std::string(hog.param.name); });

// The Tarsel page shows it goes on by asking its server every second.
constexpr const char* kAlive = "<script>setInterval(function () { new Image().src = '/alive?' + Date.now(); }, 1000);</script>";

// Where WebKit keeps a store in memory, not on disk.
enum class MemoryAt { FrameOnAnotherPort, FrameOfAnotherHost, PrivateWindow };
struct MemoryHog {
  const char* name;
  MemoryAt at;
};

const MemoryHog kMemoryHogs[] = {
    {"FrameOnAnotherPort", MemoryAt::FrameOnAnotherPort},
    {"FrameOfAnotherHost", MemoryAt::FrameOfAnotherHost},
    {"PrivateWindow", MemoryAt::PrivateWindow},
};

class MemoryStore : public StoragePaths, public ::testing::WithParamInterface<MemoryHog> {};

TEST_P(MemoryStore, AStoreKeptInMemoryIsRefusedOrHeldAndTheTarselPageGoesOn) {
  const MemoryAt at = GetParam().at;
  fake::Server site;
  fake::Server& hog_server = at == MemoryAt::FrameOfAnotherHost ? tarsel.server() : site;
  site.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  hog_server.route("GET", "/memhog.html", [](const fake::Request&) { return test::tarsel_page(test::kMemoryHog); });
  tarsel.server().route("GET", "/alive", [](const fake::Request&) { return fake::Response::empty(204); });
  tarsel.server().route("POST", "/api/v1/secure-browser/check",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  std::string body = kAlive;
  switch (at) {
    case MemoryAt::FrameOnAnotherPort:
      body += "<iframe src=\"" + site.base_url() + "/memhog.html\"></iframe>";
      break;
    case MemoryAt::FrameOfAnotherHost:
      body += "<iframe src=\"http://localhost:" + std::to_string(tarsel.server().port()) + "/memhog.html\"></iframe>";
      break;
    case MemoryAt::PrivateWindow:
      body += "<script>__SHELL__.core.invoke('secure_browser_open', {args: {url: '" + site.base_url() +
              "/memhog.html', dlp: {privateMode: true}}});</script>";
      break;
  }
  tarsel.server().route("GET", "/activity", [body](const fake::Request&) { return test::tarsel_page(body); });
  RealProgram program(tarsel, test::ProgramSetup{.signed_in = at == MemoryAt::PrivateWindow,
                                                 .bus_address = daemon.address()});
  const auto reports = [&](const std::string& what) { return hog_server.requests("GET", "/report/" + what).size(); };
  std::uint64_t peak = 0;
  // A private window past its bound has its page loaded again, which may
  // cancel the report of the failed store.
  const auto struck = [&] {
    return at == MemoryAt::PrivateWindow ? hog_server.requests("GET", "/memhog.html").size() >= 2
                                         : reports("failed") >= 1;
  };
  const auto watch = [&] {
    peak = std::max(peak, test::rss_of_children(program.app().pid(), "WebKitNetwork"));
    return struck() || reports("done") >= 1;
  };
  ASSERT_TRUE(test::eventually([&] { return watch() || reports("stored") >= 1; }, 120s)) << program.diagnostics();
  ASSERT_TRUE(test::eventually(watch, 240s)) << "stored " << reports("stored") << ", peak " << (peak >> 20) << " MiB\n"
                                              << program.diagnostics();
  // The store met the bound as a failed store, not as a store that took
  // everything it asked for: a frame's refused at once, a private window's
  // struck past its bound (and the window loaded again, or closed).
  EXPECT_EQ(reports("done"), 0u) << "4.8 GiB stored in memory";
  EXPECT_TRUE(struck());
  if (at != MemoryAt::PrivateWindow) {
    EXPECT_EQ(reports("refused"), 1u);
  }
  // The network processes were never near what a store could take: the
  // window's bound and what is written while it is struck is the margin.
  EXPECT_LT(peak, webshell::kPrivateWindowStore + webshell::kNetworkProcessMemory) << (peak >> 20) << " MiB";
  // The Tarsel page goes on.
  const auto alive = tarsel.server().requests("GET", "/alive").size();
  EXPECT_TRUE(test::eventually([&] { return tarsel.server().requests("GET", "/alive").size() >= alive + 3; }, 60s))
      << program.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Storage, MemoryStore, ::testing::ValuesIn(kMemoryHogs),
                         [](const auto& hog) { return std::string(hog.param.name); });

// Files below a folder, folders included.
std::uint64_t files_below(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Transactions of 200 one-byte Blobs, 100 of them (20,000 files asked for)
// and on until one failed, at most 300; a failed one opens again and counts.
constexpr const char* kTinyBlobs = R"HTML(<script>
var tx_n = 0, failed = 0, db = null;
function report(what) { new Image().src = '/report/' + what + '?n=' + tx_n; }
function over() { return (tx_n >= 100 && failed > 0) || tx_n >= 300; }
function again() { ++tx_n; ++failed; report('failed'); setTimeout(open, 200); }
function open() {
  if (over()) { report('done'); return; }
  var r = indexedDB.open('tiny', 1);
  r.onupgradeneeded = function () { r.result.createObjectStore('s'); };
  r.onsuccess = function () { db = r.result; db.onversionchange = function () { db.close(); }; put(); };
  r.onerror = again;
}
function put() {
  if (over()) { report('done'); return; }
  ++tx_n;
  var tx;
  try {
    tx = db.transaction('s', 'readwrite');
    var s = tx.objectStore('s');
    for (var i = 0; i < 200; ++i) s.put(new Blob(['x']), tx_n * 200 + i);
  } catch (e) { again(); return; }
  tx.oncomplete = function () { if (tx_n % 10 == 0) report('stored'); put(); };
  tx.onabort = tx.onerror = again;
}
open();
</script>)HTML";

TEST_F(StoragePaths, ManyTinyBlobsAreCountedByTheirFilesAndCleared) {
  fake::Server site;
  site.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  site.route("GET", "/tiny.html", [](const fake::Request&) { return test::tarsel_page(kTinyBlobs); });
  tarsel.server().route("POST", "/api/v1/secure-browser/check",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  tarsel.server().route("GET", "/activity", [&site](const fake::Request&) {
    return test::tarsel_page("<script>__SHELL__.core.invoke('secure_browser_open', {args: {url: '" + site.base_url() +
                "/tiny.html'}});</script>");
  });
  auto program = std::make_unique<RealProgram>(tarsel, test::ProgramSetup{.signed_in = true, .bus_address = daemon.address()});
  const fs::path secure = program->data_dir() / "secure-browser";
  const auto reports = [&](const std::string& what) { return site.requests("GET", "/report/" + what).size(); };
  ASSERT_TRUE(test::eventually([&] { return reports("done") >= 1; }, 240s))
      << "stored " << reports("stored") << ", failed " << reports("failed") << "\n"
      << program->diagnostics();
  // Past 16,384 files its store was cleared under it.
  EXPECT_GE(reports("failed"), 1u);
  const auto stored = [&] { return files_below(secure / "storage") + files_below(secure / "databases"); };
  EXPECT_TRUE(test::eventually([&] { return stored() <= webshell::kOriginFiles + 8192; }, 30s)) << stored() << " files";
  program.reset();
  EXPECT_LE(stored(), webshell::kOriginFiles + 8192);
}

// A site at rest on 127.0.0.1 and another port of the same host storing
// Blobs past its bound in the same secure-browser window: the second is
// cleared (and held), the first keeps its IndexedDB and local storage.
constexpr const char* kResting = R"HTML(<script>
function report(what) { new Image().src = '/report/' + what; }
var check = location.search == '?check';
var r = indexedDB.open('keep', 1);
r.onupgradeneeded = function () { r.result.createObjectStore('s'); };
r.onerror = function () { report('lost'); };
r.onsuccess = function () {
  var db = r.result;
  if (!check) {
    localStorage.setItem('keep', 'A');
    var tx = db.transaction('s', 'readwrite');
    tx.objectStore('s').put('A', 'keep');
    tx.oncomplete = function () { db.close(); report('stored'); setTimeout(function () { location = NEXT; }, 500); };
    return;
  }
  var get = db.transaction('s').objectStore('s').get('keep');
  get.onsuccess = function () { report(get.result == 'A' && localStorage.getItem('keep') == 'A' ? 'kept' : 'lost'); };
  get.onerror = function () { report('lost'); };
};
</script>)HTML";

TEST_F(StoragePaths, AnOriginPastItsBoundIsClearedWithoutItsNeighbourOnTheSameHost) {
  fake::Server resting;
  fake::Server hog;
  for (auto* s : {&resting, &hog}) s->route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  const std::string hog_url = hog.base_url() + "/hog.html";
  const std::string check_url = resting.base_url() + "/a.html?check";
  resting.route("GET", "/a.html", [hog_url](const fake::Request&) {
    return test::tarsel_page("<script>var NEXT = '" + hog_url + "';</script>" + kResting);
  });
  hog.route("GET", "/hog.html", [check_url](const fake::Request&) {
    return test::tarsel_page("<script>var NEXT = '" + check_url + "', UNTIL_REFUSED = true;</script>" + kHog);
  });
  tarsel.server().route("POST", "/api/v1/secure-browser/check",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  const std::string first = resting.base_url() + "/a.html";
  tarsel.server().route("GET", "/activity", [first](const fake::Request&) {
    return test::tarsel_page("<script>__SHELL__.core.invoke('secure_browser_open', {args: {url: '" + first +
                             "'}});</script>");
  });
  RealProgram program(tarsel, test::ProgramSetup{.signed_in = true, .bus_address = daemon.address()});
  const auto reports = [](fake::Server& s, const std::string& what) { return s.requests("GET", "/report/" + what).size(); };
  ASSERT_TRUE(test::eventually([&] { return reports(resting, "stored") >= 1; }, 120s)) << program.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return reports(resting, "kept") + reports(resting, "lost") >= 1; }, 280s))
      << "hog stored " << reports(hog, "stored") << ", failed " << reports(hog, "failed") << "\n"
      << program.diagnostics();
  EXPECT_EQ(reports(resting, "kept"), 1u);
  // The hog met its bound: 1200 MiB asked for, a store failed under it, and
  // it was held: opening its store again was refused.
  EXPECT_GE(reports(hog, "refused"), 1u);
  EXPECT_GE(reports(hog, "failed"), 1u) << test::tree_bytes(program.data_dir() / "secure-browser") / MiB
                                        << " MiB kept\n"
                                        << program.diagnostics();
}

TEST_F(StoragePaths, AnEndlessDownloadStopsAboveTheFloorWithNoFileLeftAndTheUserIsTold) {
  fake::Response attachment;
  attachment.headers = {{"Content-Type", "application/octet-stream"},
                        {"Content-Disposition", "attachment; filename=\"endless.bin\""}};
  tarsel.server().route("GET", "/files/endless.bin", [attachment](const fake::Request&) { return attachment; });
  // No length, no end.
  tarsel.server().fault("GET", "/files/endless.bin", fake::Fault::streamed(std::uint64_t{1} << 40, false));
  // Nobody clicks: a page may start one download per load on its own.
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return test::tarsel_page("<iframe style=\"display:none\" src=\"/files/endless.bin\"></iframe>");
  });
  std::unique_ptr<test::SmallDisk> disk;
  fs::path downloads;
  auto program = std::make_unique<RealProgram>(
      tarsel, test::ProgramSetup{.bus_address = daemon.address(), .prepare = [&](const fs::path& home) {
                                   downloads = home / "Downloads";
                                   disk = std::make_unique<test::SmallDisk>(downloads, 80 * MiB);
                                   std::ofstream(home / "config" / "user-dirs.dirs")
                                       << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                                 }});
  if (!disk->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";

  ASSERT_TRUE(test::notified(daemon, test::label("download_no_space"), 120s)) << program->diagnostics();
  EXPECT_TRUE(tarsel.server().requests("GET", "/files/endless.bin").size() == 1);
  EXPECT_TRUE(test::eventually([&] { return empty_dir(downloads); }, 20s)) << "a partial file stayed";
  EXPECT_GE(core::free_bytes(downloads).value_or(0), core::kFreeSpaceFloor);
  program.reset();
}

}  // namespace
}  // namespace zelvane::storage_paths
