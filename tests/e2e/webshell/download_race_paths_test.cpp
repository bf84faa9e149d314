// Clicks on one attachment name whose answers come at the same moment,
// through the real program: each download keeps a whole file of its own
// under a name of its own, and none fails for another or removes another's
// file. Held answers let go together make the destinations be decided back
// to back, before WebKit has written a byte of any; whether two of them meet
// there depends on the machine, so each round has four and there are a few.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"
#include "support/x11_windows.hpp"

namespace zelvane::download_race_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RealProgram;

constexpr std::size_t kBodySize = 256 * 1024;
constexpr int kRounds = 3;
constexpr int kClicks = 4;
// Each click a download takes a turn of the user's acts (8 at once, then one
// each 2 s), and the desktop is told of at most 5 notices in 10 s before it
// gets a summary instead: a round starts once both are back after the last
// round's notices, so no click is turned away and every end is told.
constexpr auto kPaceBack = std::chrono::milliseconds(10500);

// Each click downloads /files/att-<round>.bin under the name att-<round>.bin;
// kClicks clicks a round.
constexpr const char* kPage =
    "<button id=\"b\" style=\"position:fixed;left:0;top:0;right:0;bottom:0\">download</button><script>\n"
    "b.onclick = function () { var n = (window.n || 0) + 1; window.n = n; var r = Math.ceil(n / 4);"
    " var a = document.createElement('a'); a.href = '/files/att-' + r + '.bin?c=' + n;"
    " a.download = 'att-' + r + '.bin'; document.body.appendChild(a); a.click();"
    " new Image().src = '/report/click'; };\n"
    // Said once the button has its handler: a click before it would be lost.
    "new Image().src = '/report/ready';\n</script>";

std::size_t count(test::NotifyDaemon& daemon, const std::string& summary) {
  const auto sent = daemon.sent();
  return static_cast<std::size_t>(
      std::count_if(sent.begin(), sent.end(), [&](const auto& n) { return n.summary == summary; }));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The click's own bytes, all of them.
bool whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.size() == kBodySize && bytes.find_first_not_of(bytes[0]) == std::string::npos;
}

TEST(DownloadRace, ManyOfOneNameAnsweredAtOnceEachKeepAWholeFileOfTheirOwn) {
  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
  auto& server = tarsel.server();
  server.route("GET", "/files/**", [](const fake::Request& r) {
    fake::Response attachment;
    attachment.headers = {{"Content-Type", "application/octet-stream"}};
    attachment.body.assign(kBodySize, static_cast<char>('a' + std::stoi(r.query_param("c").value_or("0")) % 26));
    return attachment;
  });
  server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  server.route("GET", "/activity", [](const fake::Request&) { return test::tarsel_page(kPage); });

  fs::path downloads;
  RealProgram program(tarsel, test::ProgramSetup{.bus_address = daemon.address(), .prepare = [&](const fs::path& home) {
                                                   downloads = home / "Downloads";
                                                   fs::create_directories(downloads);
                                                   std::ofstream(home / "config" / "user-dirs.dirs")
                                                       << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                                                 }});
  const auto main = program.wait_window(test::kProductName);
  ASSERT_TRUE(main) << program.diagnostics();
  ASSERT_TRUE(test::route_reached(tarsel, "/activity", 60s)) << program.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return !server.requests("GET", "/report/ready").empty(); }, 60s))
      << program.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return test::window_painted(program.display(), main->id, 3); }, 30s));
  const std::string saved_notice = test::label("downloaded");
  const std::string failed_notice = test::label("download_failed");

  int clicks = 0;
  std::chrono::steady_clock::time_point last_round_told{};
  for (int round = 1; round <= kRounds; ++round) {
    if (round > 1) std::this_thread::sleep_until(last_round_told + kPaceBack);
    const std::string name = "att-" + std::to_string(round);
    const std::string path = "/files/" + name + ".bin";
    auto release = std::make_shared<std::atomic<bool>>(false);
    server.fault("GET", path, fake::Fault::held(release));
    const std::size_t saved_before = count(daemon, saved_notice);
    const std::size_t failed_before = count(daemon, failed_notice);
    for (int i = 0; i < kClicks; ++i) {
      // A new spot each time: the pointer must move for the click to be sent.
      ASSERT_TRUE(test::click(program.display(), main->id, 300 + 10 * (clicks % 20), 300)) << name;
      ++clicks;
      ASSERT_TRUE(test::eventually(
          [&] { return server.requests("GET", "/report/click").size() >= static_cast<std::size_t>(clicks); }, 30s))
          << name << "\n" << program.diagnostics();
    }
    // All asked; all answered at once.
    ASSERT_TRUE(test::eventually([&] { return server.requests("GET", path).size() >= kClicks; }, 30s))
        << name << "\n" << program.diagnostics();
    release->store(true);
    ASSERT_TRUE(test::eventually(
        [&] { return count(daemon, saved_notice) + count(daemon, failed_notice) >= saved_before + failed_before + kClicks; },
        60s))
        << name << "\n" << program.diagnostics();

    last_round_told = std::chrono::steady_clock::now();
    const std::size_t saved = count(daemon, saved_notice) - saved_before;
    std::vector<std::string> files;
    for (const auto& f : names_in(downloads)) {
      if (f.starts_with(name + ".") || f.starts_with(name + " (")) files.push_back(f);
    }
    const auto listing = testing::PrintToString(files);
    EXPECT_EQ(saved, std::size_t{kClicks}) << name << ": some were lost; in the folder: " << listing;
    EXPECT_EQ(files.size(), saved) << name << ": in the folder: " << listing;
    for (const auto& f : files) EXPECT_TRUE(whole(downloads / f)) << name << ": " << f << " is not one click's whole file";
  }
}

}  // namespace
}  // namespace zelvane::download_race_paths
