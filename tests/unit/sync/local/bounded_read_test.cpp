#include "sync/local/bounded_read.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zelvane::sync {
namespace {

TEST(BoundedRead, SizeBound) {
  test::TempDir dir;
  const auto path = dir.path() / "f";
  std::ofstream(path) << "12345";
  EXPECT_EQ(read_regular_file(path, 5).value_or("?"), "12345");
  EXPECT_FALSE(read_regular_file(path, 4).has_value());
  EXPECT_FALSE(read_regular_file(dir.path() / "missing", 5).has_value());
  // A character device that never ends is refused before anything is read.
  EXPECT_FALSE(read_regular_file("/dev/zero", 5).has_value());
}

}  // namespace
}  // namespace zelvane::sync
