// The free-space floor holds for every kind of download, through the real
// program, on a small file system: a blob: address larger than the room
// left, started by the page itself, in the download folder and, with no
// download folder, in the home folder where the web view puts it; and eight
// downloads the user clicks at once (blob: addresses, and endless ones from
// the server), also beside busy loops that keep every core loaded. Free
// space, watched all along, never falls under the floor by more than the
// stated margin; the user is told; what is left is whole files only.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/free_space.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "webshell/download_room.hpp"

namespace zelvane::download_floor_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MiB;
using test::RealProgram;

// The least free space seen while it runs, asked as often as the machine
// lets it.
class FreeWatch {
 public:
  explicit FreeWatch(fs::path at) : at_(std::move(at)), thread_([this] {
      while (!stop_) {
        if (const auto f = core::free_bytes(at_)) least_ = std::min<std::uint64_t>(least_, *f);
        std::this_thread::sleep_for(1ms);
      }
    }) {}
  ~FreeWatch() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t least() const { return least_; }

 private:
  fs::path at_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> least_{~std::uint64_t{0}};
  std::thread thread_;
};

// A page script's download of a Blob of `mib` MiB (the n-th).
std::string blob_download(int mib) {
  return "var n = (window.n || 0) + 1; window.n = n; var a = document.createElement('a');"
         "a.href = URL.createObjectURL(new Blob([new Uint8Array(" +
         std::to_string(mib) +
         " << 20).fill(n)]));"
         "a.download = 'blob-' + n + '.bin'; document.body.appendChild(a); a.click();";
}

struct Kind {
  const char* name;
  std::uint64_t disk;    // the download folder's file system
  std::string on_load;   // what the page downloads by itself
  std::string on_click;  // what each click downloads
  int clicks;
  std::uint64_t whole;   // a finished file's size; 0: none may finish
  // No download folder: the small file system is the home folder's.
  bool in_home = false;
  bool busy = false;     // beside busy loops, two per core
};

// Known and unknown lengths together: blob: addresses (odd clicks) and
// endless ones from the server (even clicks).
const std::string kEightClicks =
    "var n = (window.n || 0) + 1; window.n = n; var a = document.createElement('a');"
    "a.href = n % 2 ? URL.createObjectURL(new Blob([new Uint8Array(8 << 20).fill(n)])) : '/files/endless-' + n + '.bin';"
    "a.download = 'file-' + n + '.bin'; document.body.appendChild(a); a.click();";

const Kind kKinds[] = {
    {"BlobLargerThanTheRoom", 100 * MiB, blob_download(64), "", 0, 0},
    {"BlobLargerThanTheRoomWithNoDownloadFolder", 100 * MiB, blob_download(64), "", 0, 0, true},
    {"EightClickedAtOnce", 100 * MiB, "", kEightClicks, 8, 8 * MiB},
    {"EightClickedAtOnceBesideBusyLoops", 100 * MiB, "", kEightClicks, 8, 8 * MiB, false, true},
};

// Busy loops, two per core, ended with the test.
class BusyLoops {
 public:
  explicit BusyLoops(bool on) {
    const unsigned n = on ? 2 * std::max(1u, std::thread::hardware_concurrency()) : 0;
    for (unsigned i = 0; i < n; ++i)
      loops_.push_back(std::make_unique<test::Child>("/bin/sh", std::vector<std::string>{"-c", "while :; do :; done"},
                                                     std::map<std::string, std::optional<std::string>>{}));
  }

 private:
  std::vector<std::unique_ptr<test::Child>> loops_;
};

// The home folder moved onto a small file system of its own, all but the
// temporary folder (WebKit keeps large Blobs there, which are no download).
void home_on_small_disk(const fs::path& home, const fs::path& aside, const fs::path& tmp,
                        std::unique_ptr<test::SmallDisk>& disk, std::uint64_t size) {
  fs::copy(home, aside, fs::copy_options::recursive);
  disk = std::make_unique<test::SmallDisk>(home, size);
  if (!disk->mounted()) return;
  for (const auto& e : fs::directory_iterator(aside)) {
    if (e.path().filename() != "tmp") fs::copy(e.path(), home / e.path().filename(), fs::copy_options::recursive);
  }
  fs::create_directory_symlink(tmp, home / "tmp");
}

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class DownloadFloor : public ::testing::TestWithParam<Kind> {};

TEST_P(DownloadFloor, FreeSpaceStaysAboveTheFloorLessTheMarginAndOnlyWholeFilesStay) {
  const Kind& kind = GetParam();
  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
  auto& server = tarsel.server();
  fake::Response attachment;
  attachment.headers = {{"Content-Type", "application/octet-stream"}};
  server.route("GET", "/files/**", [attachment](const fake::Request&) { return attachment; });
  for (int i = 1; i <= 8; ++i) {
    // No length, no end.
    server.fault("GET", "/files/endless-" + std::to_string(i) + ".bin",
                 fake::Fault::streamed(std::uint64_t{1} << 40, false));
  }
  server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  const std::string body =
      "<button id=\"b\" style=\"position:fixed;left:0;top:0;right:0;bottom:0\">download</button><script>\n"
      "b.onclick = function () { " + kind.on_click + " new Image().src = '/report/click'; };\n"
      // Said once the button has its handler: a click before it would be lost.
      "new Image().src = '/report/ready';\n"
      "setTimeout(function () { " + kind.on_load + " }, 300);\n</script>";
  server.route("GET", "/activity", [body](const fake::Request&) { return test::tarsel_page(body); });

  std::unique_ptr<test::SmallDisk> disk;
  fs::path downloads;
  std::unique_ptr<FreeWatch> watch;
  test::TempDir aside;
  std::optional<BusyLoops> busy;
  auto program = std::make_unique<RealProgram>(
      tarsel, test::ProgramSetup{.bus_address = daemon.address(), .prepare = [&](const fs::path& home) {
                                   if (kind.in_home) {
                                     downloads = home;
                                     fs::create_directories(aside.path() / "tmp");
                                     home_on_small_disk(home, aside.path() / "home", aside.path() / "tmp", disk, kind.disk);
                                   } else {
                                     downloads = home / "Downloads";
                                     disk = std::make_unique<test::SmallDisk>(downloads, kind.disk);
                                     std::ofstream(home / "config" / "user-dirs.dirs")
                                         << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                                   }
                                   watch = std::make_unique<FreeWatch>(downloads);
                                 }});
  if (!disk->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";

  if (kind.clicks > 0) {
    const auto main = program->wait_window(test::kProductName);
    ASSERT_TRUE(main) << program->diagnostics();
    ASSERT_TRUE(test::route_reached(tarsel, "/activity", 60s)) << program->diagnostics();
    ASSERT_TRUE(test::eventually([&] { return !server.requests("GET", "/report/ready").empty(); }, 60s))
        << program->diagnostics();
    ASSERT_TRUE(test::eventually([&] { return test::window_painted(program->display(), main->id, 3); }, 30s));
    busy.emplace(kind.busy);
    for (int i = 1; i <= kind.clicks; ++i) {
      ASSERT_TRUE(test::click(program->display(), main->id, 400, 300)) << i;
      ASSERT_TRUE(test::eventually(
          [&] { return server.requests("GET", "/report/click").size() >= static_cast<std::size_t>(i); }, 30s))
          << i << "\n"
          << program->diagnostics();
    }
  }

  ASSERT_TRUE(test::notified(daemon, test::label("download_no_space"), 120s)) << program->diagnostics();
  // Stopped downloads leave nothing; the ones that finished are whole.
  const auto only_whole_files = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (!name.starts_with("blob-") && !name.starts_with("file-")) continue;  // the home's own
      std::error_code sec;
      if (kind.whole == 0 || it->file_size(sec) != kind.whole) return false;
    }
    return true;
  };
  EXPECT_TRUE(test::eventually(only_whole_files, 60s)) << "a partial file stayed";
  const std::string diagnostics = program->diagnostics();
  program.reset();
  const std::uint64_t least = watch->least();
  watch.reset();
  EXPECT_GE(least + webshell::kDownloadFloorMargin, core::kFreeSpaceFloor)
      << "free space fell to " << least / double(MiB) << " MiB\n"
      << diagnostics;
}

INSTANTIATE_TEST_SUITE_P(Paths, DownloadFloor, ::testing::ValuesIn(kKinds),
                         [](const auto& kind) { return std::string(kind.param.name); });

}  // namespace
}  // namespace zelvane::download_floor_paths
