// The Tarsel page's own work meets no memory bound a browser tab would not,
// through the real program: a large Blob fetched from the page's own server
// and offered as a download is saved whole without the page being loaded
// again, and the program's processes stay under 5 GiB all the while. 700 MiB
// crosses the bound that used to end the page (at 600 MiB) and takes a
// loaded machine half the test's time; 1 GiB passed the same way but came
// within half a minute of that time on a busy machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane::page_bounds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MiB;
using test::RealProgram;

// The program's children: pid and the name the kernel keeps.
std::map<pid_t, std::string> children_of(pid_t program) {
  std::map<pid_t, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line, name;
    long ppid = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) ppid = std::stol(line.substr(5));
    }
    if (ppid == program) out[static_cast<pid_t>(std::atol(it->path().filename().c_str()))] = name;
  }
  return out;
}

std::uint64_t pss_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4)) << 10;
  }
  return 0;
}

// The largest sum of the program's and its children's proportional set
// sizes, and the largest of its web processes, sampled on a thread of its own.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t program)
      : thread_([this, program](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::uint64_t sum = pss_of(program), web = 0;
            for (const auto& [pid, name] : children_of(program)) {
              const auto pss = pss_of(pid);
              sum += pss;
              if (name.starts_with("WebKitWebProces")) web = std::max(web, pss);
            }
            {
              std::lock_guard lock(mu_);
              total_ = std::max(total_, sum);
              web_ = std::max(web_, web);
            }
            std::this_thread::sleep_for(50ms);  // the pace of sampling, not a wait on anything
          }
        }) {}
  std::pair<std::uint64_t, std::uint64_t> peaks() const {
    std::lock_guard lock(mu_);
    return {total_, web_};
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t total_ = 0;
  std::uint64_t web_ = 0;
  std::jthread thread_;
};

class PageBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  }
  std::size_t reports(const std::string& what) { return tarsel.server().requests("GET", "/report/" + what).size(); }

  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
};

// As web apps save what they fetched with the user's credentials or made
// themselves: the whole body read into a Blob, offered through a link.
constexpr const char* kBlobDownload = R"JS(
function report(what) { new Image().src = '/report/' + what; }
report('loaded');
fetch('/big').then(function (r) { return r.blob(); }).then(function (b) {
  report('blob?size=' + b.size);
  var a = document.createElement('a');
  a.href = URL.createObjectURL(b);
  a.download = 'big.bin';
  document.body.appendChild(a);
  a.click();
}, function (e) { report('failed?e=' + encodeURIComponent(String(e))); });
)JS";

TEST_F(PageBounds, TheTarselPagesLargeBlobIsSavedWholeAndThePageKept) {
  constexpr std::uint64_t kSize = 700 * MiB;
  fake::Response big;
  big.headers = {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}};
  tarsel.server().route("GET", "/big", [big](const fake::Request&) { return big; });
  tarsel.server().fault("GET", "/big", fake::Fault::streamed(kSize));
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return test::tarsel_page(std::string("<script>") + kBlobDownload + "</script>");
  });
  fs::path downloads;
  RealProgram program(tarsel, test::ProgramSetup{.bus_address = daemon.address(),
                                                 .prepare = [&](const fs::path& home) {
                                                   downloads = home / "Downloads";
                                                   fs::create_directories(downloads);
                                                   std::ofstream(home / "config" / "user-dirs.dirs")
                                                       << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                                                 }});
  PeakWatch peak(program.app().pid());
  ASSERT_TRUE(test::eventually([&] { return reports("loaded") >= 1; }, 120s)) << program.diagnostics();

  const fs::path saved = downloads / "big.bin";
  const auto whole = [&] {
    std::error_code ec;
    return fs::file_size(saved, ec) == kSize && !fs::exists(saved.string() + ".wkdownload", ec);
  };
  EXPECT_TRUE(test::eventually([&] { return whole() || reports("failed") >= 1 || reports("loaded") >= 2; }, 300s))
      << program.diagnostics();
  EXPECT_TRUE(whole()) << program.diagnostics();
  const auto blobs = tarsel.server().requests("GET", "/report/blob");
  ASSERT_EQ(blobs.size(), 1u) << program.diagnostics();
  EXPECT_EQ(blobs[0].query_param("size").value_or(""), std::to_string(kSize));
  EXPECT_EQ(reports("failed"), 0u);
  EXPECT_EQ(reports("loaded"), 1u) << "the page was loaded again: its process was ended";
  const auto [total, web] = peak.peaks();
  EXPECT_LT(total, std::uint64_t{5} << 30) << (total >> 20) << " MiB";
  RecordProperty("peak_pss_mib", std::to_string(total >> 20));
  RecordProperty("web_process_peak_pss_mib", std::to_string(web >> 20));
  std::cerr << "peak " << (total >> 20) << " MiB, web process " << (web >> 20) << " MiB\n";
}

}  // namespace
}  // namespace zelvane::page_bounds
