// A download that ends before its end leaves nothing in the download folder,
// through the real program, in a Tarsel window and in a secure-browser
// window: WebKit's network process ended under it (WebKit itself says
// nothing of that), the program's quit while it runs, a connection cut
// mid-way. The user is told as of any failed download; a file of the same
// name that was there before stays.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane::download_end_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MiB;
using test::RealProgram;

enum class View { Tarsel, SecureBrowser };
enum class End { NetworkProcessKilled, Quit, ConnectionCut };

struct Case {
  const char* name;
  View view;
  End end;
};

// The cut connection is run in a Tarsel window alone; the other two ends are run in both kinds of
// window.
const Case kCases[] = {
    {"TarselWindowNetworkProcessKilled", View::Tarsel, End::NetworkProcessKilled},
    {"SecureBrowserNetworkProcessKilled", View::SecureBrowser, End::NetworkProcessKilled},
    {"TarselWindowQuit", View::Tarsel, End::Quit},
    {"SecureBrowserQuit", View::SecureBrowser, End::Quit},
    {"TarselWindowConnectionCut", View::Tarsel, End::ConnectionCut},
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The page's own download (one per load goes ahead without a click).
constexpr const char* kDownloadScript =
    "setTimeout(function () { var a = document.createElement('a'); a.href = '/files/data.bin';"
    " a.download = 'data.bin'; document.body.appendChild(a); a.click(); }, 300);";

// Gives nullopt when the process has gone meanwhile: the unread file leaves an empty string, in
// which no ')' is found.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last one. For "42 (a) b) S 7 1" the scan starts at " S 7 1", skips the state
  // S and reads 7 as the parent.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) return std::nullopt;
  return ppid;
}

// The process under `root` that holds `file` open: the network process
// writing the download.
std::optional<pid_t> holder_of(pid_t root, const fs::path& file) {
  std::set<pid_t> ours{root};
  bool grew = true;
  std::vector<pid_t> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only names made of digits are processes; entries such as "self" or "meminfo" would make stoi
    // throw or name no pid.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) all.push_back(std::stoi(name));
  }
  // /proc need not list a parent before its child, so passes repeat until one adds nothing. With
  // root 10, its child 30 and grandchild 20 listed as 20, 30: the first pass adds 30, the second
  // 20, the third ends the loop.
  while (grew) {
    grew = false;
    for (const pid_t pid : all) {
      if (ours.contains(pid)) continue;
      if (const auto parent = parent_of(pid); parent && ours.contains(*parent)) grew = ours.insert(pid).second;
    }
  }
  for (const pid_t pid : ours) {
    // The program itself is never the answer, so the caller's SIGKILL cannot hit it.
    if (pid == root) continue;
    std::error_code ec;
    // A process that ended or whose descriptors can't be read sets ec, and the search goes on with
    // the next one.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      // The link of an open descriptor is the file's absolute, resolved path, so `file` must be
      // given in that form to match. A failed read gives an empty path, which matches nothing.
      if (fs::read_symlink(it->path(), lec) == file) return pid;
    }
  }
  return std::nullopt;
}

// Sorted, since directory order is unspecified and the caller compares whole lists. A folder that
// can't be opened gives an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadEnd : public ::testing::TestWithParam<Case> {};

TEST_P(DownloadEnd, NothingOfTheDownloadStaysAndTheUserIsTold) {
  const Case& c = GetParam();
  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
  fake::Server site;
  // The download comes from the server whose page starts it: the fake Tarsel's own, or the
  // separate site shown in the secure browser.
  auto& server = c.view == View::Tarsel ? tarsel.server() : site;
  fake::Response attachment;
  attachment.headers = {{"Content-Type", "application/octet-stream"}};
  server.route("GET", "/files/**", [attachment](const fake::Request&) { return attachment; });
  if (c.end == End::ConnectionCut) {
    server.fault("GET", "/files/data.bin", [] {
      fake::Fault f = fake::Fault::dropped_mid_body();
      f.body.assign(8 * MiB, 'x');
      return f;
    }());
  } else {
    // 2^40 bytes is 1 TiB, far more than can arrive before the test ends the download.
    server.fault("GET", "/files/data.bin", fake::Fault::streamed(std::uint64_t{1} << 40, false));
  }
  // Only the first load downloads: a page shown again after its process
  // ended must not start another.
  auto loads = std::make_shared<std::atomic<int>>(0);
  const auto page = [loads] {
    // fetch_add returns the count before adding: 0 on the first load, which gets the script, and 1
    // or more later, which get an empty one. Copies of the lambda share the counter through the
    // shared_ptr.
    return "<p>page</p><script>" + std::string(loads->fetch_add(1) == 0 ? kDownloadScript : "") + "</script>";
  };
  if (c.view == View::Tarsel) {
    tarsel.server().route("GET", "/activity", [page](const fake::Request&) { return test::tarsel_page(page()); });
  } else {
    site.route("GET", "/page", [page](const fake::Request&) { return fake::Response::html(page()); });
    tarsel.server().route("POST", "/api/v1/secure-browser/check",
                          [](const fake::Request&) { return fake::Response::json(200, R"({"action":"allow"})"); });
    // The Tarsel page opens the secure-browser window as it loads; that window then loads the
    // site's page, which starts the download.
    const std::string open = "__SHELL__.core.invoke('secure_browser_open', {args: {url: '" + site.base_url() + "/page'}});";
    tarsel.server().route("GET", "/activity", [open](const fake::Request&) { return test::tarsel_page("<script>" + open + "</script>"); });
  }

  fs::path downloads;
  auto program = std::make_unique<RealProgram>(
      tarsel, test::ProgramSetup{.signed_in = c.view == View::SecureBrowser,
                                 .bus_address = daemon.address(),
                                 .prepare = [&](const fs::path& home) {
                                   downloads = home / "Downloads";
                                   fs::create_directories(downloads);
                                   // The user's own file of the same name.
                                   std::ofstream(downloads / "data.bin") << "the user's";
                                   std::ofstream(home / "config" / "user-dirs.dirs")
                                       << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                                 }});
  const std::vector<std::string> before{"data.bin"};
  // Built only after the program is constructed, because `prepare` fills in `downloads`. The
  // user's data.bin takes the plain name, hence the "(1)"; WebKit adds the suffix while it writes.
  const fs::path partial = downloads / "data (1).bin.wkdownload";

  // A cut connection ends by itself, so its partial file could be gone before a poll saw it; that
  // case goes straight to the notification.
  if (c.end != End::ConnectionCut) {
    // Under way: WebKit's partial file holds some of it.
    ASSERT_TRUE(test::eventually(
        [&] {
          std::error_code ec;
          const auto size = fs::file_size(partial, ec);
          return !ec && size > MiB;
        },
        120s))
        << "in the folder: " << testing::PrintToString(names_in(downloads)) << "\n"
        << program->diagnostics();
  }
  if (c.end == End::NetworkProcessKilled) {
    // The wait above matters here: the process is found by the partial file it holds open, so that
    // file must exist and still be written.
    const auto holder = holder_of(program->app().pid(), partial);
    ASSERT_TRUE(holder) << program->diagnostics();
    ASSERT_EQ(::kill(*holder, SIGKILL), 0);
  }
  if (c.end == End::Quit) {
    // Its home (and the folder) outlives it.
    program->app().signal(SIGTERM);
    ASSERT_TRUE(program->app().wait(30s)) << program->diagnostics();
  } else {
    EXPECT_TRUE(test::notified(daemon, test::label("download_failed"), 120s)) << program->diagnostics();
  }
  // Polled, as removal may come after the notification. The whole list is compared, so a leftover
  // under any name fails too.
  EXPECT_TRUE(test::eventually([&] { return names_in(downloads) == before; }, 30s))
      << "in the folder: " << testing::PrintToString(names_in(downloads));
  // The list of names would look the same had the download overwritten the user's file, so its
  // content is checked as well.
  std::ifstream kept(downloads / "data.bin");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "the user's");
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// which binds the names in kCases.
INSTANTIATE_TEST_SUITE_P(Paths, DownloadEnd, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zelvane::download_end_paths
