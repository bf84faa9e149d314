// The side files read at start-up.

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "shell/discovery.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::shell {
namespace {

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
