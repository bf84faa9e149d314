// The side files read at start-up.

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "shell/discovery.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::shell {
namespace {

TEST(SideFiles, ValidOrNothing) {
  test::TempDir dir;
  const auto panel = dir.path() / "share-panel.json";
  ASSERT_TRUE(core::write_atomic(panel, R"({"x":10.5,"y":-3})", false));
  auto pos = read_panel_pos(panel);
  ASSERT_TRUE(pos);
  EXPECT_DOUBLE_EQ(pos->x, 10.5);
  // Both coordinates must be JSON numbers: the string "1" for x gives no position at all, although
  // y is a valid 2. This write replaces the good file above.
  ASSERT_TRUE(core::write_atomic(panel, R"({"x":"1","y":2})", false));
  EXPECT_FALSE(read_panel_pos(panel));
}

}  // namespace
}  // namespace zelvane::shell
