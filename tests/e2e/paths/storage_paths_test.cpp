// What pages leave on the disk, through the real program: a foreign frame in
// the Tarsel page that stores Blobs in a loop meets the storage bound, and
// nothing of WebKit's temporary files outlives the run; a download that never
// ends stops above the free-space floor, leaves no partial file and tells the
// user.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/free_space.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane::storage_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RealProgram;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

fake::Response page(const std::string& body) {
  return fake::with_no_store(fake::Response::html(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarsel</title></head><body>" + body +
      "</body></html>"));
}

// 300 tries of a 4 MiB Blob into IndexedDB (1200 MiB), each reported; a
// failed one (a quota error, or the store cleared under it) opens the
// database again and goes on.
constexpr const char* kHog = R"HTML(<script>
var tries = 0, db = null;
function report(what) { new Image().src = '/report/' + what + '?n=' + tries; }
function open() {
  var r = indexedDB.open('hog', 1);
  r.onupgradeneeded = function () { r.result.createObjectStore('s'); };
  r.onsuccess = function () { db = r.result; db.onversionchange = function () { db.close(); }; put(); };
  r.onerror = function () { report('failed'); setTimeout(open, 50); };
}
function put() {
  if (tries >= 300) { report('done'); return; }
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

std::uint64_t tree_bytes(const fs::path& dir, const fs::path& skip = {}) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code fec;
    if (it->is_regular_file(fec)) total += it->file_size(fec);
  }
  return total;
}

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

// Where the Blobs go depends on who stores them: a foreign frame's land in
// WebKit's temporary files, the Tarsel page's own in its web data.
enum class HogAt { ForeignFrame, TarselPage, SecureBrowserSite };
struct Hog {
  const char* name;
  HogAt at;
  std::uint64_t data_bound;  // what its web data may keep once weighed
};

const Hog kHogs[] = {
    {"ForeignFrame", HogAt::ForeignFrame, 256 * MiB},
    {"TarselPage", HogAt::TarselPage, 512 * MiB},
    {"SecureBrowserSite", HogAt::SecureBrowserSite, 256 * MiB},
};

class BlobHog : public StoragePaths, public ::testing::WithParamInterface<Hog> {};

TEST_P(BlobHog, StoresMeetTheBoundAndNoTemporaryFileOutlivesTheRun) {
  const auto port = std::to_string(tarsel.server().port());
  const HogAt at = GetParam().at;
  fake::Server site;
  fake::Server& hog_server = at == HogAt::SecureBrowserSite ? site : tarsel.server();
  hog_server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  hog_server.route("GET", "/hog.html", [](const fake::Request&) { return page(kHog); });
  tarsel.server().route("POST", "/api/v1/secure-browser/check",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
  const std::string open_site = "<script>__SHELL__.core.invoke('secure_browser_open', {args: {url: '" +
                                site.base_url() + "/hog.html'}});</script>";
  tarsel.server().route("GET", "/activity", [port, at, open_site](const fake::Request&) {
    switch (at) {
      case HogAt::ForeignFrame:  // another host than the Tarsel page's
        return page("<iframe src=\"http://localhost:" + port + "/hog.html\"></iframe>");
      case HogAt::TarselPage:
        return page(kHog);
      case HogAt::SecureBrowserSite:
        return page(open_site);
    }
    return page("");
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
        held = at == HogAt::SecureBrowserSite ? tree_bytes(data) : tree_bytes(data) + tree_bytes(cache, web_tmp);
        temp = tree_bytes(web_tmp);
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

// A small file system of its own for the download folder.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=80m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(StoragePaths, AnEndlessDownloadStopsAboveTheFloorWithNoFileLeftAndTheUserIsTold) {
  fake::Response attachment;
  attachment.headers = {{"Content-Type", "application/octet-stream"},
                        {"Content-Disposition", "attachment; filename=\"endless.bin\""}};
  tarsel.server().route("GET", "/files/endless.bin", [attachment](const fake::Request&) { return attachment; });
  // No length, no end.
  tarsel.server().fault("GET", "/files/endless.bin", fake::Fault::streamed(std::uint64_t{1} << 40, false));
  // Nobody clicks: a page may start one download per load on its own.
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return page("<iframe style=\"display:none\" src=\"/files/endless.bin\"></iframe>");
  });
  std::unique_ptr<SmallDisk> disk;
  fs::path downloads;
  auto program = std::make_unique<RealProgram>(
      tarsel, test::ProgramSetup{.bus_address = daemon.address(), .prepare = [&](const fs::path& home) {
                                   downloads = home / "Downloads";
                                   disk = std::make_unique<SmallDisk>(downloads);
                                   std::ofstream(home / "config" / "user-dirs.dirs")
                                       << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                                 }});
  if (!disk->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";

  const std::string told = test::label("download_no_space");
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& n : daemon.sent())
          if (n.summary == told) return true;
        return false;
      },
      120s))
      << program->diagnostics();
  EXPECT_TRUE(tarsel.server().requests("GET", "/files/endless.bin").size() == 1);
  EXPECT_TRUE(test::eventually([&] { return empty_dir(downloads); }, 20s)) << "a partial file stayed";
  EXPECT_GE(core::free_bytes(downloads).value_or(0), core::kFreeSpaceFloor);
  program.reset();
}

}  // namespace
}  // namespace zelvane::storage_paths
