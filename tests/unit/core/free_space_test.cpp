/*
 * Tests the check that a write leaves a minimum of disk space free, and the query for the free
 * bytes.
 */
#include "core/free_space.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zelvane::core {
namespace {

TEST(FreeSpace, WritesStopBeforeTheFloor) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  // 100 - 36 leaves exactly 64 MiB, the default floor, which still passes; one byte more does not.
  EXPECT_TRUE(leaves_floor(100 * MiB, 36 * MiB));
  EXPECT_FALSE(leaves_floor(100 * MiB, 36 * MiB + 1));
  // An unsigned 10 - 20 would wrap to a huge remainder and wrongly pass.
  EXPECT_FALSE(leaves_floor(10 * MiB, 20 * MiB));  // more than is free
  EXPECT_TRUE(leaves_floor(10, 5, 5));
  test::TempDir tmp;
  EXPECT_TRUE(free_bytes(tmp.path()).has_value());
  EXPECT_FALSE(free_bytes(tmp.path() / "missing").has_value());
}

}  // namespace
}  // namespace zelvane::core
