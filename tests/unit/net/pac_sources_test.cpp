// Where the PAC script comes from, and reading it from a file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/files.hpp"
#include "net/pac/sources.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::net::pac {
namespace {

namespace fs = std::filesystem;

struct FakeDesktop {
  std::optional<std::string> mode;
  std::optional<std::string> autoconfig;
  std::optional<std::string> kde;
  std::vector<std::string> asked;
  PacDesktop desktop() {
    return {[this](std::string_view key) -> std::optional<std::string> {
              asked.emplace_back(key);
              return key == "mode" ? mode : autoconfig;
            },
            [this] {
              asked.emplace_back("kde");
              return kde;
            }};
  }
};

TEST(PacSources, ManagedSettingsComeFirst) {
  FakeDesktop d;
  d.mode = "auto";
  d.autoconfig = "http://gnome.example/p.pac";
  EXPECT_EQ(find_pac_location({"http://proxy:3128", " /etc/x.pac "}, d.desktop()), std::nullopt);
  EXPECT_EQ(find_pac_location({" ", std::nullopt}, d.desktop()), std::nullopt);  // whitespace counts as set
  EXPECT_TRUE(d.asked.empty());
  EXPECT_EQ(find_pac_location({"", " /etc/my pac.pac "}, d.desktop()), "file:///etc/my%20pac.pac");
  EXPECT_EQ(find_pac_location({std::nullopt, "HTTP://PAC.Example/x.pac"}, d.desktop()), "http://pac.example/x.pac");
  EXPECT_EQ(find_pac_location({std::nullopt, "ftp://pac.example/x.pac"}, d.desktop()), std::nullopt);
  EXPECT_EQ(find_pac_location({std::nullopt, "proxy.pac"}, d.desktop()), std::nullopt);
  EXPECT_TRUE(d.asked.empty());
  EXPECT_EQ(find_pac_location({std::nullopt, " \t"}, d.desktop()), "http://gnome.example/p.pac");
}

TEST(PacSources, GnomeThenKde) {
  FakeDesktop d;
  d.mode = "auto";
  d.autoconfig = "";
  EXPECT_EQ(find_pac_location({}, d.desktop()), "http://wpad/wpad.dat");
  d.autoconfig = std::nullopt;
  EXPECT_EQ(find_pac_location({}, d.desktop()), "http://wpad/wpad.dat");
  d.autoconfig = "gopher://x";  // a rejected text: no PAC, KDE not asked
  d.asked.clear();
  EXPECT_EQ(find_pac_location({}, d.desktop()), std::nullopt);
  EXPECT_EQ(d.asked, (std::vector<std::string>{"mode", "autoconfig-url"}));
  for (const char* mode : {"manual", "none", "Auto"}) {
    d.mode = mode;
    d.kde = "http://kde.example/p.pac";
    EXPECT_EQ(find_pac_location({}, d.desktop()), "http://kde.example/p.pac") << mode;
  }
  d.mode = std::nullopt;
  d.kde = std::nullopt;
  EXPECT_EQ(find_pac_location({}, d.desktop()), std::nullopt);
}

// Read ahead, discovery gets the same answers, and "gsettings" runs no more
// often than discovery itself would run it.
TEST(PacSources, GsettingsReadAhead) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> autoconfig;
    std::vector<std::string> reads;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"auto", "http://gnome.example/p.pac", {"mode", "autoconfig-url"}, "http://gnome.example/p.pac"},
      {"auto", std::nullopt, {"mode", "autoconfig-url"}, "http://wpad/wpad.dat"},
      {"manual", "http://gnome.example/p.pac", {"mode"}, std::nullopt},
      {std::nullopt, std::nullopt, {"mode"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> reads;
    auto source = read_gsettings_ahead([&](std::string_view key) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      reads.emplace_back(key);
      return key == "mode" ? c.mode : c.autoconfig;
    });
    PacDesktop desktop{source, [] { return std::optional<std::string>(); }};
    EXPECT_EQ(find_pac_location({}, desktop), c.location) << c.mode.value_or("-");
    EXPECT_EQ(find_pac_location({}, desktop), c.location) << c.mode.value_or("-");
    std::lock_guard lock(mu);
    EXPECT_EQ(reads, c.reads) << c.mode.value_or("-");
  }
}

TEST(PacSources, KioslavercRules) {
  struct Case {
    const char* text;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"[Proxy Settings]\nProxyType=2\nProxy Config Script= http://k/p.pac \n", "http://k/p.pac"},
      {"[Proxy Settings]\r\nProxyType=2\r\n", std::nullopt},
      {"[Proxy Settings]\nProxyType=3\n", "http://wpad/wpad.dat"},
      {"[Proxy Settings]\nProxyType=1\nProxy Config Script=http://k/p.pac\n", std::nullopt},
      {"[Other]\nProxyType=2\nProxy Config Script=http://k/p.pac\n", std::nullopt},
      {"[Proxy Settings]\nProxyType=2\nProxy Config Script=http://k/p.pac\nProxyType=0\n", std::nullopt},
      {"[Proxy Settings]\nProxyType=+3", "http://wpad/wpad.dat"},
      {"[Proxy Settings]\nProxyType =3\n", std::nullopt},
      {"[proxy settings]\nProxyType=3\n", std::nullopt},
      {"[Proxy Settings]\nProxyType=3x\n", std::nullopt},
      {"[Proxy Settings]\nProxyType=2\n[Other]\n[Proxy Settings]\nProxy Config Script=/etc/k.pac", "/etc/k.pac"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kde_pac_source_from(c.text), c.result) << c.text;
}

TEST(PacSources, KioslavercFileLocation) {
  test::TempDir tmp;
  ASSERT_TRUE(core::write_atomic(tmp.path() / ".config" / "kioslaverc", "[Proxy Settings]\nProxyType=3\n", false));
  ASSERT_TRUE(core::write_atomic(tmp.path() / "xdg" / "kioslaverc", "[Proxy Settings]\nProxyType=1\n", false));
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* xdg_was = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> xdg_saved = xdg_was ? std::optional<std::string>(xdg_was) : std::nullopt;
  ::setenv("HOME", tmp.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);  // set but empty: not set
  EXPECT_EQ(kde_pac_source(), "http://wpad/wpad.dat");
  ::setenv("XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str(), 1);
  EXPECT_EQ(kde_pac_source(), std::nullopt);
  ASSERT_TRUE(core::write_atomic(tmp.path() / "xdg" / "kioslaverc", "[Proxy Settings]\nProxyType=3\n\xff\n", false));
  EXPECT_EQ(kde_pac_source(), std::nullopt);  // not UTF-8
  ::setenv("HOME", home.c_str(), 1);
  if (xdg_saved) ::setenv("XDG_CONFIG_HOME", xdg_saved->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// A stand-in gsettings first on PATH.
class StandIn {
 public:
  explicit StandIn(const std::string& body) {
    const fs::path bin = tmp_.path() / "gsettings";
    std::ofstream(bin) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin, fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (tmp_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~StandIn() { ::setenv("PATH", old_path_.c_str(), 1); }
  fs::path dir() const { return tmp_.path(); }

 private:
  test::TempDir tmp_;
  std::string old_path_;
};

TEST(PacSources, GsettingsStandIn) {
  {
    StandIn s("[ \"$1 $2 $3\" = \"get org.gnome.system.proxy mode\" ] && printf \"'auto'\\n\" && exit 0\n"
              "[ \"$3\" = \"autoconfig-url\" ] && printf \"'http://g.example/a.pac'\\n\" && exit 0\nexit 1");
    EXPECT_EQ(gsettings_get("mode"), "auto");
    EXPECT_EQ(gsettings_get("autoconfig-url"), "http://g.example/a.pac");
    EXPECT_EQ(gsettings_get("other"), std::nullopt);  // exit status 1
    EXPECT_EQ(find_pac_location({}), "http://g.example/a.pac");
  }
  {
    StandIn s("printf \"''\\n\"");
    EXPECT_EQ(gsettings_get("mode"), "");
  }
  {
    // A hung settings daemon: given up after 2 s.
    StandIn s("sleep 30");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gsettings_get("mode"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  }
}

TEST(PacSources, LocationForLogHasNoUserInformation) {
  EXPECT_EQ(pac_location_for_log("http://user:secret@pac.example:8080/p.pac?x=@"), "http://pac.example:8080/p.pac?x=@");
  EXPECT_EQ(pac_location_for_log("file:///etc/p@x.pac"), "file:///etc/p@x.pac");
  EXPECT_EQ(pac_location_for_log("https://pac.example/p.pac"), "https://pac.example/p.pac");
}

TEST(PacSources, StatusTexts) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

TEST(PacLoad, FromFiles) {
  test::TempDir tmp;
  const fs::path exact = tmp.path() / "exact.pac";
  const fs::path over = tmp.path() / "over.pac";
  const fs::path latin = tmp.path() / "latin.pac";
  ASSERT_TRUE(core::write_atomic(exact, std::string(kMaxPacBytes, 'a'), false));
  ASSERT_TRUE(core::write_atomic(over, std::string(kMaxPacBytes + 1, 'a'), false));
  ASSERT_TRUE(core::write_atomic(latin, "// caf\xe9\n", false));
  auto url = [](const fs::path& p) { return *parse_pac_location(p.string()); };
  EXPECT_EQ(load_pac_script(url(exact)).value().size(), kMaxPacBytes);
  EXPECT_EQ(load_pac_script(url(over)).error().message, "PAC dosyası çok büyük");
  EXPECT_EQ(load_pac_script(url(latin)).error().message, "PAC dosyası UTF-8 değil");
  const fs::path missing = tmp.path() / "missing.pac";
  EXPECT_EQ(load_pac_script(url(missing)).error().message, missing.string() + ": No such file or directory");
  EXPECT_EQ(load_pac_script("file://other.example/etc/p.pac").error().message, "PAC dosya yolu geçersiz");
  ASSERT_TRUE(core::write_atomic(exact, "\xEF\xBB\xBF// bom kept", false));
  EXPECT_EQ(load_pac_script(url(exact)).value(), "\xEF\xBB\xBF// bom kept");
}

}  // namespace
}  // namespace zelvane::net::pac
