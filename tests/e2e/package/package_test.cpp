// The Debian package that the updater installs (bundle=deb), made with cpack
// from this build tree and unpacked with dpkg-deb into a temporary folder:
// its layout and control fields, the desktop tools' and lintian's verdicts,
// and the unpacked program itself, which must find its page bridge beside it
// (../lib/zelvane-tarsel/web-extensions) and answer a page's command.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "fake_tarsel/update_signer.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_windows.hpp"
#include "update/update_facility.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs a tool to its end (standard error and output together).
ToolRun run(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit = 300s) {
  test::Child child(program, args, {{"LC_ALL", "C.UTF-8"}});
  ToolRun r;
  const auto status = child.wait(limit);
  r.output = child.output();
  if (!status) {
    child.signal(SIGKILL);
    (void)child.wait(10s);
    r.output += "\n(time-out)";
    return r;
  }
  r.status = *status;
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Width and height from a PNG's header.
std::optional<std::pair<unsigned, unsigned>> png_size(const fs::path& p) {
  const std::string b = slurp(p);
  if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (unsigned(static_cast<unsigned char>(b[at])) << 24) | (unsigned(static_cast<unsigned char>(b[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(b[at + 2])) << 8) | unsigned(static_cast<unsigned char>(b[at + 3]));
  };
  return std::pair{be32(16), be32(20)};
}

// One package per test program, made in its own folder so that test
// programs running beside never share one half-written.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const ToolRun made = run(ZT_CPACK_COMMAND, {"-G", "DEB", "--config", ZT_CPACK_CONFIG, "-B", (dir_->path() / "out").string()});
    cpack_output_ = made.output;
    if (made.status != 0) return;
    for (const auto& e : fs::directory_iterator(dir_->path() / "out"))
      if (e.path().extension() == ".deb") deb_ = e.path();
    if (deb_.empty()) return;
    root_ = dir_->path() / "root";
    const ToolRun x = run("/usr/bin/dpkg-deb", {"-x", deb_.string(), root_.string()});
    if (x.status != 0) {
      cpack_output_ += "\ndpkg-deb -x: " + x.output;
      deb_.clear();
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "no package was made:\n" << cpack_output_; }

  static std::string field(const std::string& name) {
    const ToolRun r = run("/usr/bin/dpkg-deb", {"-f", deb_.string(), name});
    std::string v = r.output;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline fs::path deb_;
  static inline fs::path root_;
  static inline std::string cpack_output_;
};

TEST_F(Package, HoldsWhatTheUpdaterAndTheDesktopExpect) {
  // What the updater's package check reads first, and its name and version.
  EXPECT_TRUE(slurp(deb_).starts_with("!<arch>\ndebian-binary")) << deb_;
  EXPECT_EQ(deb_.filename().string(), std::string("zelvane-desktop_") + ZT_PROJECT_VERSION + "_amd64.deb");
  EXPECT_EQ(field("Package"), "zelvane-desktop");
  EXPECT_EQ(field("Version"), ZT_PROJECT_VERSION);
  EXPECT_EQ(field("Architecture"), "amd64");
  // Signed for its version, it passes the updater's check of a .deb.
  const fake::UpdateSigner signer;
  const update::Release release{ZT_PROJECT_VERSION, std::nullopt, "https://t.example/p.deb",
                               signer.sign(slurp(deb_), std::string("version:") + ZT_PROJECT_VERSION)};
  const auto verified = update::verify_package(signer.public_key_base64(), release, deb_, update::InstallKind::Deb);
  EXPECT_TRUE(verified) << verified.error().text;
  // Shared-library dependencies are computed, not left out.
  EXPECT_NE(field("Depends").find("libwebkit2gtk-4.1-0"), std::string::npos) << field("Depends");

  const fs::path usr = root_ / "usr";
  const fs::path exe = usr / "bin" / "zelvane-tarsel";
  ASSERT_TRUE(fs::is_regular_file(exe));
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::others_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_regular_file(usr / "lib" / "zelvane-tarsel" / "web-extensions" / "zelvane-bridge.so"));
  EXPECT_TRUE(fs::is_regular_file(usr / "share" / "applications" / "com.zelvane.tarsel.desktop"));
  EXPECT_TRUE(fs::is_regular_file(usr / "share" / "doc" / "zelvane-desktop" / "copyright"));

  const std::map<std::string, unsigned> icons{{"32x32", 32}, {"128x128", 128}, {"256x256", 256}};
  for (const auto& [folder, size] : icons) {
    const auto got = png_size(usr / "share" / "icons" / "hicolor" / folder / "apps" / "com.zelvane.tarsel.png");
    ASSERT_TRUE(got) << folder;
    EXPECT_EQ(*got, std::pair(size, size)) << folder;
  }
}

TEST_F(Package, DesktopEntryAndPackagePassTheDebianChecks) {
  const ToolRun entry = run("/usr/bin/desktop-file-validate",
                        {(root_ / "usr" / "share" / "applications" / "com.zelvane.tarsel.desktop").string()});
  EXPECT_EQ(entry.status, 0) << entry.output;
  EXPECT_EQ(entry.output, "") << "hints and warnings count too";

  // Errors and warnings fail; informational tags are allowed.
  const ToolRun lint = run("/usr/bin/lintian", {"--fail-on", "error,warning", "--tag-display-limit", "0", deb_.string()}, 600s);
  EXPECT_EQ(lint.status, 0) << lint.output;
}

// A page of the fake Tarsel at /activity (where the start page sends the main
// window) calls get_settings through the page API and reports the answer.
TEST_F(Package, UnpackedProgramAnswersAPageThroughItsBridge) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
  fake::FakeTarsel tarsel;
  tarsel.server().route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  tarsel.server().route("GET", "/activity", [](const fake::Request&) {
    return fake::Response::html(R"(<!doctype html><html><head><meta charset="utf-8"><title>Tarsel</title></head><body><script>
__SHELL__.core.invoke("get_settings", {}).then(
  function (v) { new Image().src = "/report/settings?ok=" + encodeURIComponent(JSON.stringify(v)); },
  function (e) { new Image().src = "/report/settings?err=" + encodeURIComponent(String(e)); });
</script></body></html>)");
  });

  test::TempDir home;
  test::PrivateDisplay display;
  test::PrivateBus bus;
  const fs::path config = home.path() / "config";
  core::Settings s;
  s.server = tarsel.base_url();
  s.accounts.push_back(core::Account{tarsel.base_url(), std::nullopt, std::nullopt, std::nullopt});
  fs::create_directories(config / "com.zelvane.tarsel");
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  ASSERT_TRUE(core::write_atomic(config / "com.zelvane.tarsel" / "settings.json", core::write_settings(s), false));

  test::Child app((root_ / "usr" / "bin" / "zelvane-tarsel").string(), {},
                  {{"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", config.string()},
                   {"XDG_DATA_HOME", (home.path() / "data").string()},
                   {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                   {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                   {"DISPLAY", display.name()},
                   {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                   {"LANGUAGE", "en"},
                   {"LC_ALL", std::nullopt},
                   {"NO_AT_BRIDGE", "1"},
                   // Only the package's own bridge may serve.
                   {"ZELVANE_WEB_EXTENSIONS_DIR", std::nullopt}});
  const auto answer = tarsel.server().wait_for_request("GET", "/report/**", 60s);
  app.signal(SIGTERM);
  if (!app.wait(10s)) app.signal(SIGKILL);
  ASSERT_TRUE(answer) << "the page got no answer\n" << app.output();
  ASSERT_TRUE(answer->query_param("ok")) << answer->query_param("err").value_or("") << "\n" << app.output();
  const auto settings = nlohmann::json::parse(*answer->query_param("ok"));
  EXPECT_EQ(settings["version"], ZT_PROJECT_VERSION);
  EXPECT_EQ(settings["server"], tarsel.base_url());
}

}  // namespace
}  // namespace zelvane
