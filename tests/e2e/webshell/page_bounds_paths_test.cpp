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
#include "child_processes.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane::page_bounds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MiB;
using test::RealProgram;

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
  test::PeakWatch peak(program.app().pid(), 50ms);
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
  const auto total = peak.peak();
  const auto web = peak.largest_named("WebKitWebProces");
  EXPECT_LT(total, std::uint64_t{5} << 30) << (total >> 20) << " MiB";
  RecordProperty("peak_pss_mib", std::to_string(total >> 20));
  RecordProperty("web_process_peak_pss_mib", std::to_string(web >> 20));
  std::cerr << "peak " << (total >> 20) << " MiB, web process " << (web >> 20) << " MiB\n";
}

}  // namespace
}  // namespace zelvane::page_bounds
