// Where the proxy auto-config script is looked for, and the side files.

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "shell/discovery.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::shell {
namespace {

PacSources sources(std::optional<std::string> mode, std::optional<std::string> url, std::optional<std::string> xdg) {
  PacSources s;
  s.gsettings = [mode, url](std::string_view key) -> std::optional<std::string> {
    return key == "mode" ? mode : url;
  };
  s.xdg_config_home = std::move(xdg);
  s.home = std::nullopt;
  return s;
}

TEST(FindPacLocation, Rules) {
  test::TempDir dir;
  ASSERT_TRUE(core::write_atomic(dir.path() / "kioslaverc",
                                 "[Other]\nProxy Config Script=http://wrong/\n[Proxy Settings]\nProxyType=2\n"
                                 "Proxy Config Script= http://kde/p.pac \n",
                                 false));
  const std::string kde = dir.path().string();
  core::Managed m;
  m.proxy = "http://proxy:3128";
  m.pac_url = "http://managed/p.pac";
  EXPECT_EQ(find_pac_location(m, sources("auto", "", kde)), std::nullopt);  // explicit proxy rules out PAC
  m.proxy.reset();
  EXPECT_EQ(find_pac_location(m, sources("auto", "", kde)), "http://managed/p.pac");
  m.pac_url = "not a location";
  EXPECT_EQ(find_pac_location(m, sources("auto", "", kde)), std::nullopt);  // final even when unusable
  m.pac_url = "   ";
  EXPECT_EQ(find_pac_location(m, sources("auto", "", kde)), "http://wpad/wpad.dat");
  EXPECT_EQ(find_pac_location(m, sources("auto", "/etc/p.pac", kde)), "file:///etc/p.pac");
  EXPECT_EQ(find_pac_location(m, sources("manual", std::nullopt, kde)), "http://kde/p.pac");
  EXPECT_EQ(find_pac_location(m, sources(std::nullopt, std::nullopt, std::nullopt)), std::nullopt);
}

TEST(KdePacCandidate, Table) {
  EXPECT_EQ(kde_pac_candidate("[Proxy Settings]\nProxyType=3\n"), "http://wpad/wpad.dat");
  EXPECT_EQ(kde_pac_candidate("[Proxy Settings]\nProxyType=2\n"), std::nullopt);
  EXPECT_EQ(kde_pac_candidate("[Proxy Settings]\nProxyType=x\nProxyType=2\nProxy Config Script=/a.pac\n"), "/a.pac");
  EXPECT_EQ(kde_pac_candidate("[Proxy Settings]\nProxyType=3\n[Other]\nProxyType=1\n"), "http://wpad/wpad.dat");
  EXPECT_EQ(kde_pac_candidate("ProxyType=3\n"), std::nullopt);
}

TEST(SideFiles, ValidOrNothing) {
  test::TempDir dir;
  const auto links = dir.path() / "office-links.json";
  EXPECT_TRUE(read_office_links(links).empty());
  ASSERT_TRUE(core::write_atomic(links, R"({"items":[["/a.docx","n1"],["/b.odt","n2"]]})", false));
  auto q = read_office_links(links);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.front(), (std::pair<std::string, std::string>{"/a.docx", "n1"}));
  ASSERT_TRUE(core::write_atomic(links, R"({"items":[["/a.docx"]]})", false));
  EXPECT_TRUE(read_office_links(links).empty());

  const auto panel = dir.path() / "share-panel.json";
  ASSERT_TRUE(core::write_atomic(panel, R"({"x":10.5,"y":-3})", false));
  auto pos = read_panel_pos(panel);
  ASSERT_TRUE(pos);
  EXPECT_DOUBLE_EQ(pos->x, 10.5);
  ASSERT_TRUE(core::write_atomic(panel, R"({"x":"1","y":2})", false));
  EXPECT_FALSE(read_panel_pos(panel));
}

}  // namespace
}  // namespace zelvane::shell
